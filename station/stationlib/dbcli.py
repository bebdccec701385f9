"""The station's commands over its results database:

  station history UNIT                      every result of one unit
  station yield --from T --to T [--by key|type|slot]
                                            first-pass and final yield
  station export --from T --to T [--table keys|figures|boards] [FILE.csv]
  station report --from T --to T --out shift.html [--png F] [--pdf F]
                                            the shift report (HTML, charts)

T is a date or a date and time (2026-01-02, 2026-01-02T06:00; local time
unless it ends in Z or an offset); a board belongs to the range it started
in, --to excluded. --db URL is a file (default station-results/station.db,
or $STATION_DB) or postgresql://USER@HOST/DBNAME; leave the password out
of the URL: PGPASSWORD, ~/.pgpass or a libpq service file
(postgresql:///DBNAME?service=NAME) give it, and no output shows it.
"""
import argparse
import csv
import json
import os
import sys

from . import store

COMMANDS = ('history', 'yield', 'export', 'report')
RANGE = ('T is a date or a date and time (2026-01-02, 2026-01-02T06:00), local time unless it ends in Z '
         'or an offset (+08:00). The password of a postgresql:// database is best given by PGPASSWORD, '
         '~/.pgpass or a libpq service file (postgresql:///DBNAME?service=NAME).')

# Per board, the verdict of the last attempt of each key.
FINAL = ('JOIN keys f ON f.run = k.run AND f.slot = k.slot AND f.key = k.key AND f.attempt = '
         '(SELECT MAX(m.attempt) FROM keys m WHERE m.run = k.run AND m.slot = k.slot AND m.key = k.key)')
IN_RANGE = 'b.started >= ? AND b.started < ?'


def open_db(url):
    u = store.URL(url)
    if u.kind == 'sqlite' and not os.path.exists(u.path):
        raise store.StoreError('%s: no such file' % u)
    return store.Database(u)


def pct(n, d):
    return '%.1f%%' % (100.0 * n / d) if d else '-'


def key_yield(db, t0, t1):
    """(key, boards, first-pass passes, final passes) per key."""
    return db.query('SELECT k.key, COUNT(*), SUM(CASE WHEN k.verdict = ? THEN 1 ELSE 0 END), '
                    'SUM(CASE WHEN f.verdict = ? THEN 1 ELSE 0 END) '
                    'FROM keys k JOIN boards b ON b.run = k.run AND b.slot = k.slot ' + FINAL +
                    ' WHERE k.attempt = 1 AND ' + IN_RANGE + ' GROUP BY k.key ORDER BY k.key',
                    ('pass', 'pass', t0, t1))


def board_yield(db, t0, t1, by):
    """(group, boards, first-pass passes, final passes) per board type or
    fixture slot (station/slot)."""
    col = {'type': "COALESCE(b.type, '')", 'slot': "b.station || '/' || b.slot"}[by]
    return db.query('SELECT %s AS g, COUNT(*), SUM(CASE WHEN b.first_pass THEN 1 ELSE 0 END), '
                    'SUM(CASE WHEN b.passed THEN 1 ELSE 0 END) FROM boards b WHERE %s '
                    'GROUP BY g ORDER BY g' % (col, IN_RANGE), (t0, t1))


def yield_rows(rows):
    """(group, boards, first, first %, final, final %) of a yield query's rows."""
    out = []
    for g, n, first, final in rows:
        first, final = int(first or 0), int(final or 0)
        out.append((g, n, first, pct(first, n), final, pct(final, n)))
    return out


def yield_table(rows, head):
    return table([(head, 'boards', 'first pass', 'yield', 'final', 'yield')]
                 + [(g, str(n), str(f), p, str(fi), fp) for g, n, f, p, fi, fp in yield_rows(rows)])


def table(rows):
    w = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ['  '.join(c.ljust(w[i]) if i == 0 else c.rjust(w[i]) for i, c in enumerate(r)).rstrip()
             for r in rows]
    lines.insert(1, '-' * len(lines[0]))
    return '\n'.join(lines) + '\n'


def history(db, unit):
    boards = db.query('SELECT b.run, b.slot, b.station, b.operator, b.type, b.identity, b.started, b.ended, '
                      'b.status, b.passed, b.first_pass FROM boards b WHERE b.unit = ? '
                      'ORDER BY b.started, b.run, b.slot', (unit,))
    if not boards:
        return None
    out = ['unit %s: %d result(s)' % (unit, len(boards))]
    for run, slot, station, operator, type_, ident, started, ended, status, passed, first in boards:
        verdict = 'unfinished' if passed is None else 'passed' if passed else 'failed'
        if passed and not first:
            verdict += ' (not at first pass)'
        out.append('%s  %s slot %s%s  type %s  run %s  %s: %s' % (
            started, station, slot, ' operator %s' % operator if operator else '', type_ or '-', run,
            verdict, status or '-'))
        if ident:
            out.append('    identity: ' + ', '.join('%s=%s' % kv for kv in sorted(json.loads(ident).items())))
        for key, attempt, verdict, seconds, details in db.query(
                'SELECT key, attempt, verdict, seconds, details FROM keys WHERE run = ? AND slot = ? '
                'ORDER BY started, key, attempt', (run, slot)):
            parts = db.query('SELECT part, details FROM parts WHERE run = ? AND slot = ? AND key = ? '
                             'AND attempt = ? AND details IS NOT NULL ORDER BY part', (run, slot, key, attempt))
            out.append('    key %s%s  %s  %.1f s' % (key, '' if attempt == 1 else ' attempt %d' % attempt,
                                                    verdict, seconds or 0))
            for d in ([details] if details else []) + [d for _, d in parts]:
                out += ['        ' + line for line in d.split('\n')]
    return '\n'.join(out) + '\n'


EXPORTS = {
    'keys': ('SELECT b.station, b.run, b.operator, b.slot, b.unit, b.type, k.key, k.attempt, k.verdict, '
             'k.first_pass, k.started, k.ended, k.seconds, k.details FROM keys k JOIN boards b '
             'ON b.run = k.run AND b.slot = k.slot WHERE ' + IN_RANGE + ' ORDER BY k.started, b.slot, k.key',
             'station run operator slot unit type key attempt verdict first_pass started ended seconds details'),
    'figures': ('SELECT b.station, b.run, b.slot, b.unit, b.type, f.key, f.attempt, f.part, f.name, f.value, '
                'f.limit_min, f.limit_max FROM figures f JOIN boards b ON b.run = f.run AND b.slot = f.slot '
                'WHERE ' + IN_RANGE + ' ORDER BY b.started, b.slot, f.key, f.attempt, f.part, f.name',
                'station run slot unit type key attempt part figure value limit_min limit_max'),
    'boards': ('SELECT b.station, b.run, b.operator, b.slot, b.address, b.unit, b.type, b.identity, '
               'b.started, b.ended, b.status, b.passed, b.first_pass FROM boards b WHERE ' + IN_RANGE +
               ' ORDER BY b.started, b.slot',
               'station run operator slot console unit type identity started ended status passed first_pass'),
}


def cell(v):
    """A CSV cell. Texts a board printed may start like a spreadsheet
    formula: such a text is kept as text."""
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, str) and v[:1] in ('=', '+', '-', '@', '\t', '\r'):
        return "'" + v
    return v


def part_details(db, t0, t1):
    """{(run, slot, key, attempt): [detail]} of the parts that have one."""
    out = {}
    for run, slot, key, attempt, d in db.query(
            'SELECT p.run, p.slot, p.key, p.attempt, p.details FROM parts p JOIN boards b ON b.run = p.run '
            'AND b.slot = p.slot WHERE p.details IS NOT NULL AND ' + IN_RANGE + ' ORDER BY p.part', (t0, t1)):
        out.setdefault((run, slot, key, attempt), []).append(d)
    return out


def export(db, t0, t1, what, f):
    sql, head = EXPORTS[what]
    w = csv.writer(f, lineterminator='\n')
    w.writerow(head.split())
    parts = part_details(db, t0, t1) if what == 'keys' else {}
    n = 0
    for row in db.query(sql, (t0, t1)):
        if what == 'keys':
            # The key's own detail, then its parts'.
            d = parts.get((row[1], row[3], row[6], row[7]), [])
            row = row[:-1] + ('\n'.join(([row[-1]] if row[-1] else []) + d),)
        w.writerow([cell(v) for v in row])
        n += 1
    return n


def main(argv):
    ap = argparse.ArgumentParser(prog='station', description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True)
    db_help = 'results database (default %(default)s)'
    db_default = os.environ.get('STATION_DB') or os.path.join('station-results', 'station.db')

    def cmd(name, help_, ranged=True):
        p = sub.add_parser(name, help=help_, description='station %s: %s.' % (name, help_),
                           epilog=RANGE if ranged else None)
        p.add_argument('--db', metavar='URL', default=db_default, help=db_help)
        if ranged:
            p.add_argument('--from', dest='t0', required=True, metavar='T', help='boards started then or later')
            p.add_argument('--to', dest='t1', required=True, metavar='T', help='boards started before then')
        return p

    cmd('history', 'every result of one unit', ranged=False).add_argument('unit')
    cmd('yield', 'first-pass and final yield').add_argument(
        '--by', choices=('key', 'type', 'slot'), default='key', help='per key, board type or fixture slot '
        '(default %(default)s)')
    p = cmd('export', 'the results as CSV')
    p.add_argument('--table', choices=sorted(EXPORTS), default='keys',
                   help='a row per key attempt, per figure or per board (default %(default)s)')
    p.add_argument('file', nargs='?', help='CSV file (default: standard output)')
    p = cmd('report', 'the shift report')
    p.add_argument('--out', required=True, metavar='FILE.html', help='the report, one self-contained HTML file')
    p.add_argument('--png', metavar='FILE', help='the same on one page as a PNG picture')
    p.add_argument('--pdf', metavar='FILE', help='the same on one page as a PDF')
    a = ap.parse_args(argv)
    try:
        if a.command != 'history':
            t0, t1 = store.parse_time(a.t0), store.parse_time(a.t1)
        db = open_db(a.db)
    except (ValueError, store.StoreError) as e:
        print('station %s: %s' % (a.command, e), file=sys.stderr)
        return 2
    try:
        if a.command == 'history':
            text = history(db, a.unit)
            if text is None:
                print('station history: no results of unit %s in %s' % (a.unit, db.url), file=sys.stderr)
                return 1
            sys.stdout.write(text)
        elif a.command == 'yield':
            rows = key_yield(db, t0, t1) if a.by == 'key' else board_yield(db, t0, t1, a.by)
            sys.stdout.write(yield_table(rows, a.by))
        elif a.command == 'export':
            if a.file:
                with open(a.file, 'w', encoding='utf-8', newline='') as f:
                    n = export(db, t0, t1, a.table, f)
                print('station export: %d row(s) in %s' % (n, a.file), file=sys.stderr)
            else:
                export(db, t0, t1, a.table, sys.stdout)
        else:
            try:
                from . import shift   # matplotlib only here
            except ImportError as e:
                print('station report: needs the package python3-matplotlib (%s)' % e, file=sys.stderr)
                return 2
            data = shift.gather(db, t0, t1, (a.t0, a.t1))
            shift.write_html(data, a.out)
            for path in (a.png, a.pdf):
                if path:
                    shift.write_figure(data, path)
            print('station report: %d board(s) in %s' % (data['boards'], a.out), file=sys.stderr)
    except store.StoreError as e:
        print('station %s: %s' % (a.command, e), file=sys.stderr)
        return 2
    except BrokenPipeError:
        # Read by head or less and left early.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Exception as e:  # noqa: BLE001 - a driver's error, redacted
        if type(e).__module__.split('.')[0] not in ('sqlite3', 'psycopg2'):
            raise
        print('station %s: %s: %s' % (a.command, db.url, db.url.redact(store._first_line(e))), file=sys.stderr)
        return 2
    finally:
        db.close()
    return 0
