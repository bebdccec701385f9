"""The read side of the results database: history, yield, export and the
shift report's records, as functions over an open store.Database that
return plain rows and records. Nothing here prints or formats for a
terminal, a CSV file or a page (dbcli.py and shift.py do).

Each function runs a fixed number of statements, however many boards,
keys or parts it reads: details are fetched for the whole range (or unit)
at once and matched in Python, never once per row."""
import collections
import json
import os

from . import store, texts

# Per board, the verdict of the last attempt of each key.
FINAL = ('JOIN keys f ON f.run = k.run AND f.slot = k.slot AND f.key = k.key AND f.attempt = '
         '(SELECT MAX(m.attempt) FROM keys m WHERE m.run = k.run AND m.slot = k.slot AND m.key = k.key)')
IN_RANGE = 'b.started >= ? AND b.started < ?'


def open_db(url):
    """The database to read: an SQLite file must be there already (reading
    never makes an empty one)."""
    u = store.URL(url)
    if u.kind == 'sqlite' and not os.path.exists(u.path):
        raise store.StoreError('%s: no such file' % u)
    return store.Database(u)


def key_yield(db, t0, t1):
    """(key, boards, first-pass passes, final passes) per key."""
    return db.query('SELECT k.key, COUNT(*), SUM(CASE WHEN k.verdict = ? THEN 1 ELSE 0 END), '
                    'SUM(CASE WHEN f.verdict = ? THEN 1 ELSE 0 END) '
                    'FROM keys k JOIN boards b ON b.run = k.run AND b.slot = k.slot ' + FINAL +
                    ' WHERE k.attempt = 1 AND ' + IN_RANGE + ' GROUP BY k.key ORDER BY k.key',
                    (texts.PASS, texts.PASS, t0, t1))


def board_yield(db, t0, t1, by):
    """(group, boards, first-pass passes, final passes) per board type or
    fixture slot (station/slot)."""
    col = {'type': "COALESCE(b.type, '')", 'slot': "b.station || '/' || b.slot"}[by]
    return db.query('SELECT %s AS g, COUNT(*), SUM(CASE WHEN b.first_pass THEN 1 ELSE 0 END), '
                    'SUM(CASE WHEN b.passed THEN 1 ELSE 0 END) FROM boards b WHERE %s '
                    'GROUP BY g ORDER BY g' % (col, IN_RANGE), (t0, t1))


def pct(n, d):
    return '%.1f%%' % (100.0 * n / d) if d else '-'


def yield_rows(rows):
    """(group, boards, first, first %, final, final %) of a yield query's
    rows: the yield as the table and the report both show it."""
    out = []
    for g, n, first, final in rows:
        first, final = int(first or 0), int(final or 0)
        out.append((g, n, first, pct(first, n), final, pct(final, n)))
    return out


def key_details(details, parts):
    """A key's failing details as read back: the key's own (each part's,
    with the part's name) when it has them, else its parts'; each once."""
    if details:
        return [store.untext(details)]
    return [store.untext(d) for d in parts]


def part_details(db, where, args):
    """{(run, slot, key, attempt): [detail]} of the parts that have one, of
    the boards `where` (over boards b) picks, in one statement."""
    out = {}
    for run, slot, key, attempt, d in db.query(
            'SELECT p.run, p.slot, p.key, p.attempt, p.details FROM parts p JOIN boards b ON b.run = p.run '
            'AND b.slot = p.slot WHERE p.details IS NOT NULL AND ' + where + ' ORDER BY p.part', args):
        out.setdefault((run, slot, key, attempt), []).append(d)
    return out


Board = collections.namedtuple('Board', 'run slot station operator type identity started ended status passed '
                                        'first_pass keys')
Key = collections.namedtuple('Key', 'key attempt verdict seconds details')


def history(db, unit):
    """Every board of one unit, in the order tested, each with its keys'
    attempts and their failing details; [] when the unit is not known.
    Board texts (status, details) are as the board printed them; identity
    is the board's own words as a dict, or None."""
    boards = db.query('SELECT b.run, b.slot, b.station, b.operator, b.type, b.identity, b.started, b.ended, '
                      'b.status, b.passed, b.first_pass FROM boards b WHERE b.unit = ? '
                      'ORDER BY b.started, b.run, b.slot', (unit,))
    if not boards:
        return []
    keys = {}
    for run, slot, key, attempt, verdict, seconds, details in db.query(
            'SELECT k.run, k.slot, k.key, k.attempt, k.verdict, k.seconds, k.details FROM keys k JOIN boards b '
            'ON b.run = k.run AND b.slot = k.slot WHERE b.unit = ? ORDER BY k.started IS NULL, k.started, k.key, k.attempt',
            (unit,)):
        keys.setdefault((run, slot), []).append((key, attempt, verdict, seconds, details))
    parts = part_details(db, 'b.unit = ?', (unit,))
    out = []
    for run, slot, station, operator, type_, ident, started, ended, status, passed, first in boards:
        out.append(Board(run, slot, station, operator, type_, json.loads(ident) if ident else None, started, ended,
                         store.untext(status), passed, first,
                         [Key(key, attempt, verdict, seconds,
                              key_details(details, parts.get((run, slot, key, attempt), [])))
                          for key, attempt, verdict, seconds, details in keys.get((run, slot), [])]))
    return out


EXPORTS = {
    'keys': ('SELECT b.station, b.run, b.operator, b.slot, b.unit, b.type, k.key, k.attempt, k.verdict, '
             'k.first_pass, k.started, k.ended, k.seconds, k.details FROM keys k JOIN boards b '
             'ON b.run = k.run AND b.slot = k.slot WHERE ' + IN_RANGE + ' ORDER BY k.started IS NULL, k.started, b.slot, k.key',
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
TABLES = sorted(EXPORTS)


def export_rows(db, t0, t1, what):
    """(column names, rows) of one export table: a row per key attempt
    (its failing details joined by newlines), per figure or per board.
    Board texts are as the board printed them."""
    sql, head = EXPORTS[what]
    head = head.split()
    rows = db.query(sql, (t0, t1))
    if what == 'keys':
        parts = part_details(db, IN_RANGE, (t0, t1))
        rows = [row[:-1] + ('\n'.join(key_details(row[-1], parts.get((row[1], row[3], row[6], row[7]), []))),)
                for row in rows]
    elif what == 'boards':
        rows = [tuple(store.untext(v) if c == 'status' else v for c, v in zip(head, row)) for row in rows]
    return head, rows


def shift_report(db, t0, t1):
    """The shift report's records over a range (boards started in it):
    its boards in the order tested, the failing key attempts with their
    details, every figure, key durations, the yields and each slot's keys
    failed at first."""
    args = (t0, t1)
    boards = db.query('SELECT b.run, b.slot, b.station, b.unit, b.type, b.started, b.status, b.passed, '
                      'b.first_pass FROM boards b WHERE ' + IN_RANGE + ' ORDER BY b.started, b.slot', args)
    parts = part_details(db, IN_RANGE, args)
    failing = [((run, slot), key, attempt, verdict, key_details(details, parts.get((run, slot, key, attempt), [])))
               for run, slot, key, attempt, verdict, details in db.query(
                   'SELECT k.run, k.slot, k.key, k.attempt, k.verdict, k.details FROM keys k JOIN boards b '
                   'ON b.run = k.run AND b.slot = k.slot WHERE k.verdict <> ? AND ' + IN_RANGE +
                   ' ORDER BY b.started, k.slot, k.started IS NULL, k.started, k.key, k.attempt', (texts.PASS,) + args)]
    figures = db.query('SELECT f.run, f.slot, f.key, f.attempt, f.part, f.name, f.value, f.limit_min, '
                       'f.limit_max FROM figures f JOIN boards b ON b.run = f.run AND b.slot = f.slot '
                       'WHERE ' + IN_RANGE + ' ORDER BY b.started, f.slot, f.key, f.attempt', args)
    durations = db.query('SELECT k.key, k.seconds FROM keys k JOIN boards b ON b.run = k.run AND b.slot = k.slot '
                         'WHERE k.seconds IS NOT NULL AND ' + IN_RANGE + ' ORDER BY k.key', args)
    slot_keys = {}
    for g, key, n in db.query("SELECT b.station || '/' || b.slot AS g, k.key, COUNT(*) FROM keys k JOIN boards b "
                              'ON b.run = k.run AND b.slot = k.slot WHERE k.attempt = 1 AND k.verdict <> ? AND '
                              + IN_RANGE + ' GROUP BY g, k.key ORDER BY g, k.key', (texts.PASS,) + args):
        slot_keys.setdefault(g, []).append((key, n))
    return {
        'range': args, 'boards': boards, 'failing': failing, 'figures': figures, 'durations': durations,
        'keys': key_yield(db, t0, t1), 'types': board_yield(db, t0, t1, 'type'),
        'slots': board_yield(db, t0, t1, 'slot'), 'slot_keys': slot_keys,
    }


def run_row(db, run):
    """(station, operator, out) of a run, or None."""
    rows = db.query('SELECT station, operator, out FROM runs WHERE run = ?', (run,))
    return rows[0] if rows else None
