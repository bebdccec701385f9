"""The station's commands over its results database:

  station history UNIT                      every result of one unit
  station yield --from T --to T [--by key|type|slot]
                                            first-pass and final yield
  station export --from T --to T [--table keys|figures|boards] [FILE.csv]
  station report --from T --to T --out shift.html [--png F] [--pdf F]
                                            the shift report (HTML, charts)
  station import OUT/station.db-unwritten.jsonl
                                            what a run could not write, loaded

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
import math
import os
import sys
import tempfile
import time

from camconsole import visible_line

from . import queries, store

COMMANDS = ('history', 'yield', 'export', 'report', 'import')
RANGE = ('T is a date or a date and time (2026-01-02, 2026-01-02T06:00), local time unless it ends in Z '
         'or an offset (+08:00). The password of a postgresql:// database is best given by PGPASSWORD, '
         '~/.pgpass or a libpq service file (postgresql:///DBNAME?service=NAME).')


def yield_table(rows, head):
    return table([(head, 'boards', 'first pass', 'yield', 'final', 'yield')]
                 + [(g, str(n), str(f), p, str(fi), fp) for g, n, f, p, fi, fp in queries.yield_rows(rows)])


def table(rows):
    w = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ['  '.join(c.ljust(w[i]) if i == 0 else c.rjust(w[i]) for i, c in enumerate(r)).rstrip()
             for r in rows]
    lines.insert(1, '-' * len(lines[0]))
    return '\n'.join(lines) + '\n'


def history(db, unit):
    """Every result of one unit as the terminal shows it, or None."""
    boards = queries.history(db, unit)
    if not boards:
        return None
    out = ['unit %s: %d result(s)' % (unit, len(boards))]
    for b in boards:
        verdict = 'unfinished' if b.passed is None else 'passed' if b.passed else 'failed'
        if b.passed and not b.first_pass:
            verdict += ' (not at first pass)'
        out.append('%s  %s slot %s%s  type %s  run %s  %s: %s' % (
            b.started, b.station, b.slot, ' operator %s' % b.operator if b.operator else '', b.type or '-', b.run,
            verdict, b.status or '-'))
        if b.identity is not None:
            out.append('    identity: ' + ', '.join('%s=%s' % kv for kv in sorted(b.identity.items())))
        for k in b.keys:
            out.append('    key %s%s  %s  %.1f s' % (k.key, '' if k.attempt == 1 else ' attempt %d' % k.attempt,
                                                    k.verdict, k.seconds or 0))
            for d in k.details:
                out += ['        ' + line for line in d.split('\n')]
    return ''.join(visible_line(line) + '\n' for line in out)


def cell(v, digits=None):
    """A CSV cell. Texts a board printed may start like a spreadsheet
    formula: such a text is kept as text. A number to `digits` significant
    digits, or ('ms') to the millisecond."""
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, float):
        return number(v, digits)
    if isinstance(v, str) and v[:1] in ('=', '+', '-', '@', '\t', '\r'):
        return "'" + v
    return v


def number(v, digits=6):
    """A float as the CSV has it: seconds to the millisecond ('ms'), other
    figures and limits to 6 significant digits (more than a board
    prints; the station's own, such as the RTC's advance, come with
    float noise: 600.1020561619999 is 600.102); a figure too big for a
    double is inf."""
    if not math.isfinite(v):
        return repr(v)
    return repr(round(v, 3) if digits == 'ms' else float('%.*g' % (digits or 6, v)))


# How each table's float columns are rounded.
ROUND = {'keys': {'seconds': 'ms'}, 'figures': {'value': 6, 'limit_min': 6, 'limit_max': 6}, 'boards': {}}


def export(db, t0, t1, what, f):
    """One table as CSV into f; the number of rows."""
    head, rows = queries.export_rows(db, t0, t1, what)
    w = csv.writer(f, lineterminator='\n')
    w.writerow(head)
    digits = [ROUND[what].get(c) for c in head]
    for row in rows:
        w.writerow([cell(v, d) for v, d in zip(row, digits)])
    return len(rows)


class Parser(argparse.ArgumentParser):
    """An operator's mistake in the options: one line, status 2."""

    def error(self, message):
        self.exit(2, '%s: %s\n' % (self.prog, message))


class Mistake(Exception):
    """An operator's mistake: one line, status 2."""


def out_folder(path, what):
    """A file the command is to write: its folder must be there."""
    d = os.path.dirname(path) or '.'
    if not os.path.isdir(d):
        raise Mistake('%s %s: no folder %s' % (what, path, d))
    if os.path.isdir(path):
        raise Mistake('%s %s: a folder, not a file' % (what, path))


def write_file(path, write, binary=False):
    """write(f) into a file beside path, renamed to it once whole: a command
    that fails leaves no empty or half file (nor an older one spoilt)."""
    d = os.path.dirname(path) or '.'
    try:
        fd, tmp = tempfile.mkstemp(dir=d, prefix='.%s.' % os.path.basename(path), suffix='.part')
    except OSError as e:
        raise Mistake('%s: %s' % (path, e.strerror)) from None
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        with (os.fdopen(fd, 'wb') if binary else os.fdopen(fd, 'w', encoding='utf-8', newline='')) as f:
            result = write(f)
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError) and not isinstance(e, BrokenPipeError):
            raise Mistake('%s: %s' % (path, e.strerror or e)) from None
        raise
    return result


EVENTS = ('run', 'board', 'key_start', 'key_end', 'console', 'board_end', 'run_end')


def read_spill(path):
    """[(line number, event)] of a spill file, every line checked before
    anything is written."""
    try:
        f = open(path, encoding='utf-8')
    except OSError as e:
        raise Mistake('%s: %s' % (path, e.strerror))
    out = []
    with f:
        try:
            lines = list(f)
        except (UnicodeDecodeError, OSError) as e:
            raise Mistake('%s: not a spill file of the station (%s)' % (path, e))
    for n, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            ev = json.loads(line)
        except ValueError as e:
            raise Mistake('%s:%d: not an event of the station (%s)' % (path, n, e))
        if not (isinstance(ev, dict) and ev.get('type') in EVENTS and isinstance(ev.get('run'), str)
                and ev['run'] and isinstance(ev.get('t'), (int, float))
                and (ev['type'] in ('run', 'run_end') or isinstance(ev.get('slot'), str))
                and (ev['type'] != 'key_end' or (isinstance(ev.get('key'), str)
                                                 and isinstance(ev.get('verdict'), str)))):
            raise Mistake('%s:%d: not an event of the station' % (path, n))
        out.append((n, ev))
    return out


def load(db, files, say):
    """The spill files' events into db, each in its own transaction; an
    event already there is the same rows again. Returns the exit status."""
    imp = store.Rows(db)
    runs, refused, written = {}, 0, 0
    for path, events in files:
        for n, ev in events:
            ev = {k: v for k, v in ev.items() if k != 'set_aside'}
            if ev['type'] == 'run':
                imp.begin(ev)
            elif ev['run'] != imp.run:
                # A file that begins within a run: the run's row says who ran it.
                station, operator, out = queries.run_row(db, ev['run']) or (None, None, None)
                imp.begin({'type': 'run', 'run': ev['run'], 'station': station, 'operator': operator,
                           'out': out, 't': ev['t']})
            runs.setdefault(imp.run, 0)
            if ev['type'] == 'key_end':
                imp.judged.add((ev['slot'], ev['key']))
            got = imp.write_one(ev)
            if got and not got[0]:
                say('station import: results database %s: %s (%d event(s) written; import the file again once '
                    'the database is back)' % (db.url, got[1], written))
                return 2
            if got:
                refused += 1
                runs[imp.run] += 1
                say('station import: %s:%d: %s: the database refuses it: %s' % (path, n, store.what(ev), got[1]))
            else:
                written += 1
    # What is still set aside, per run, now that the file is in.
    with db.tx() as cur:
        for run, k in runs.items():
            db.execute(cur, 'UPDATE runs SET set_aside = ? WHERE run = ?', (k, run))
    say('station import: %d event(s) of %s in %s%s' % (
        written, ', '.join(p for p, _ in files), db.url,
        '; %d refused (kept in the file)' % refused if refused else ''))
    return 1 if refused else 0


def parser():
    ap = Parser(prog='station', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True)
    db_help = 'results database (default %(default)s)'
    db_default = os.environ.get('STATION_DB') or os.path.join('station-results', 'station.db')

    def cmd(name, help_, ranged=True, epilog=None):
        p = sub.add_parser(name, help=help_, description='station %s: %s.' % (name, help_),
                           epilog=RANGE if ranged else epilog)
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
    p.add_argument('--table', choices=queries.TABLES, default='keys',
                   help='a row per key attempt, per figure or per board (default %(default)s)')
    p.add_argument('file', nargs='?', help='CSV file (default: standard output)')
    p = cmd('report', 'the shift report')
    p.add_argument('--out', required=True, metavar='FILE.html', help='the report, one self-contained HTML file')
    p.add_argument('--png', metavar='FILE', help='the same on one page as a PNG picture')
    p.add_argument('--pdf', metavar='FILE', help='the same on one page as a PDF')
    p = cmd('import', 'what a run could not write into its database, loaded from its spill file', ranged=False,
            epilog='OUT/%s holds the events a run could not write (the database out of reach at its end) '
                   'or that the database refused (set aside). Loading a file twice writes the same rows; '
                   'the events the database still refuses are named and stay in the file.' % store.SPILL)
    p.add_argument('files', nargs='+', metavar='FILE', help='a spill file, OUT/%s' % store.SPILL)
    return ap


def prepare(a):
    """What a command checks before the database is opened: its range (as
    UTC texts in a.since, a.until), the folders of its files, a spill file
    read whole (a.events)."""
    if a.command in ('yield', 'export', 'report'):
        a.since, a.until = store.parse_time(a.t0), store.parse_time(a.t1)
        if a.since > a.until:
            raise Mistake('--from %s is after --to %s' % (a.t0, a.t1))
    if a.command == 'export' and a.file:
        out_folder(a.file, 'export')
    if a.command == 'report':
        try:
            from . import shift   # matplotlib only here
        except ImportError as e:
            raise Mistake('needs the package python3-matplotlib (%s)' % e) from None
        for opt, path in (('--out', a.out), ('--png', a.png), ('--pdf', a.pdf)):
            if path:
                out_folder(path, opt)
                if opt != '--out':
                    shift.check_format(path, opt)
    if a.command == 'import':
        a.events = [(path, read_spill(path)) for path in a.files]


# One function a command: (the database, the options) -> the exit status.

def run_history(db, a):
    text = history(db, a.unit)
    if text is None:
        print('station history: no results of unit %s in %s' % (a.unit, db.url), file=sys.stderr)
        return 1
    # A terminal that cannot show a character gets its \uXXXX, not a traceback.
    if hasattr(sys.stdout, 'reconfigure'):
        sys.stdout.reconfigure(errors='backslashreplace')
    sys.stdout.write(text)
    return 0


def run_yield(db, a):
    rows = (queries.key_yield(db, a.since, a.until) if a.by == 'key'
            else queries.board_yield(db, a.since, a.until, a.by))
    sys.stdout.write(yield_table(rows, a.by))
    return 0


def run_export(db, a):
    if a.file:
        n = write_file(a.file, lambda f: export(db, a.since, a.until, a.table, f))
        print('station export: %d row(s) in %s' % (n, a.file), file=sys.stderr)
    else:
        export(db, a.since, a.until, a.table, sys.stdout)
    return 0


def run_import(db, a):
    return load(db, a.events, lambda m: print(m, file=sys.stderr, flush=True))


def run_report(db, a):
    from . import shift
    data = shift.frame(queries.shift_report(db, a.since, a.until), (a.t0, a.t1), str(db.url),
                       time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime()))
    write_file(a.out, lambda f: f.write(shift.page(data)))
    for path in (a.png, a.pdf):
        if path:
            write_file(path, lambda f: shift.write_figure(data, f, shift.check_format(path)), binary=True)
    print('station report: %d board(s) in %s' % (data['boards'], a.out), file=sys.stderr)
    return 0


RUN = {'history': run_history, 'yield': run_yield, 'export': run_export, 'import': run_import,
       'report': run_report}


def main(argv):
    a = parser().parse_args(argv)
    name = 'station %s' % a.command
    db = None
    try:
        prepare(a)
        db = queries.open_db(a.db)
    except (ValueError, store.StoreError, Mistake) as e:
        print('%s: %s' % (name, e), file=sys.stderr)
        return 2
    try:
        return RUN[a.command](db, a)
    except (store.StoreError, Mistake) as e:
        print('%s: %s' % (name, e), file=sys.stderr)
        return 2
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            # Read by head or less and left early.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
        print('%s: %s: %s' % (name, e.filename or '-', e.strerror or e), file=sys.stderr)
        return 2
    except Exception as e:  # noqa: BLE001 - a driver's error, redacted
        if type(e).__module__.split('.')[0] not in ('sqlite3', 'psycopg2'):
            raise
        print('%s: %s: %s' % (name, db.url, db.url.redact(store._first_line(e))), file=sys.stderr)
        return 2
    finally:
        if db is not None:
            db.close()
