"""The results database: every key written as it ends, in SQLite (one
station) or PostgreSQL (a factory's stations on one server).

The store is a subscriber of the event bus (events.py). The standard
sqlite3 module and python3-psycopg2 are both DB-API drivers; the schema
(migrations/*.sql) is written once in the SQL both understand, so the
store needs only its placeholders translated.

A database URL is `sqlite:PATH` (or a bare path) or
`postgresql://[USER[:PASSWORD]@][HOST][:PORT]/DBNAME[?PARAM=VALUE...]`
(any libpq parameter: host=/socket/dir, service=NAME, sslmode, ...). The
password is best left out of it (PGPASSWORD, ~/.pgpass or a service
file); wherever it comes from, no message of the store shows it.
"""
import collections
import datetime
import json
import math
import os
import re
import secrets
import socket
import sqlite3
import sys
import threading
import time
import urllib.parse

from camconsole import visible_line

from . import texts

MIGRATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'migrations')
# Taken while the schema is checked and migrated: stations starting at once
# migrate one after the other.
PG_LOCK = 727001


class StoreError(Exception):
    """A database that cannot be used; its text is already redacted."""


def stamp(t):
    """Epoch seconds as the schema's UTC text."""
    if t is None:
        return None
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return d.strftime('%Y-%m-%dT%H:%M:%S.') + '%03dZ' % (d.microsecond // 1000)


def parse_time(s):
    """--from/--to: an ISO date or date and time; without an offset it is
    the station's local time. Returns the schema's UTC text."""
    try:
        d = datetime.datetime.fromisoformat(s.replace('Z', '+00:00'))
    except ValueError:
        raise ValueError('not a date or time (2026-01-02 or 2026-01-02T06:00): %r' % s) from None
    if d.tzinfo is None:
        d = d.astimezone()
    return stamp(d.timestamp())


SCHEME = re.compile(r'([A-Za-z][A-Za-z0-9+.-]*):')


def _scheme(url):
    """The scheme (lower-case) of anything that looks like a URL: a word,
    ':', then '/' or a USER:PASSWORD@ form, or a scheme the station knows.
    None for a file's path (out/st.db, ./a:b.db, a:b.db)."""
    m = SCHEME.match(url)
    if not m:
        return None
    word, rest = m.group(1).lower(), url[m.end():]
    if word in ('sqlite', 'postgresql', 'postgres') or rest.startswith('/') or '@' in rest.split('/', 1)[0]:
        return word
    return None


# A password=VALUE of a URL's query as written, its name percent-encoded
# or not (libpq reads both).
QUERY_PASSWORD = re.compile(r'(?<=[?&])([^=&#]*)=([^&#]*)')


def _query_passwords(url):
    """Every form of each password in a URL's query: as written, decoded,
    and decoded with '+' as a space (the form a query means)."""
    forms = []
    for name, value in QUERY_PASSWORD.findall('?' + url.partition('?')[2]):
        if urllib.parse.unquote_plus(name) == 'password':
            forms += [value, urllib.parse.unquote(value), urllib.parse.unquote_plus(value)]
    return forms


def _hide(url):
    """A refused URL with its password (from the user's ':' to the last
    '@', and a password= of its query) hidden, however it is written; its
    control characters shown as \\xNN, so that it stays one line."""
    head, q, query = url.partition('?')
    if q:
        query = QUERY_PASSWORD.sub(lambda m: m.group(1) + '=***' if urllib.parse.unquote_plus(m.group(1)) ==
                                   'password' else m.group(), '?' + query)[1:]
    url = head + q + query
    m = SCHEME.match(url)
    head = m.end() if m else 0
    rest = url[head:]
    lead = len(rest) - len(rest.lstrip('/'))
    user, at, host = rest[lead:].rpartition('@')
    if at and ':' in user:
        url = url[:head + lead] + user.split(':', 1)[0] + ':***@' + host
    return visible_line(url)


class URL:
    """A database URL taken apart; str() is safe to show. Its scheme is
    matched without regard to case (RFC 3986): Postgresql:// is
    postgresql://. Anything else that looks like a URL is refused, never
    taken for a file's name."""

    def __init__(self, url):
        self.url = url
        self.secrets = []
        scheme = _scheme(url)
        if scheme in ('postgresql', 'postgres'):
            self._postgresql(url, scheme)
        elif scheme in (None, 'sqlite'):
            self._sqlite(url, scheme)
        else:
            raise StoreError('%s: not a database URL the station knows: a file\'s path, sqlite:PATH or '
                             'postgresql://[USER@]HOST[:PORT]/DBNAME' % _hide(url))
        env = os.environ.get('PGPASSWORD')
        if env:
            self.secrets.append(env)
        self.secrets = sorted({s for s in self.secrets if s}, key=len, reverse=True)

    def _postgresql(self, url, scheme):
        """libpq's parameters of a postgresql:// URL, and every form of its password."""
        self.kind = 'postgresql'
        rest = url[len(scheme) + 1:]
        self.url = url = scheme + ':' + rest
        if not rest.startswith('//'):
            raise StoreError('%s: not a database URL: postgresql://[USER@]HOST[:PORT]/DBNAME' % _hide(url))
        userinfo = rest[2:].rpartition('@')[0]
        cut = min([userinfo.find(c) for c in '/?#' if c in userinfo] or [-1])
        if ':' in userinfo and cut >= 0 and userinfo.index(':') < cut:
            raise StoreError('%s: a "#", "/" or "?" in the password is percent-encoded in a URL '
                             '(%%23, %%2F, %%3F), or leave the password out of it (PGPASSWORD, ~/.pgpass)'
                             % _hide(url))
        self.secrets += _query_passwords(url)
        try:
            u = urllib.parse.urlsplit(url)
        except ValueError:
            raise StoreError('bad host or port in the database URL %s' % _hide(url)) from None
        self.params = {}
        if u.username:
            self.params['user'] = urllib.parse.unquote(u.username)
        if u.password is not None:
            self.params['password'] = urllib.parse.unquote(u.password)
            self.secrets += [u.password, self.params['password']]
        m = re.fullmatch(r'(\[[^\]]*\]|[^:]*)(?::(\d*))?', u.netloc.rpartition('@')[2])
        if not m:
            raise StoreError('bad host or port in the database URL %s' % self)
        if m.group(1):
            # A socket folder is percent-encoded: postgresql://%2Frun%2Fpg/db
            self.params['host'] = urllib.parse.unquote(m.group(1).strip('[]'))
        if m.group(2):
            self.params['port'] = m.group(2)
        db = urllib.parse.unquote(u.path.lstrip('/'))
        if db:
            self.params['dbname'] = db
        for k, v in urllib.parse.parse_qsl(u.query, keep_blank_values=True):
            self.params[k] = v
            if k == 'password':
                self.secrets.append(v)
        self.params.setdefault('connect_timeout', '10')
        self.params.setdefault('application_name', 'station')

    def _sqlite(self, url, scheme):
        self.kind = 'sqlite'
        path = url[len('sqlite:'):] if scheme else url
        if path.startswith('//'):
            path = path[2:]         # sqlite:///abs/path
        if scheme and '@' in path.split('/', 1)[0]:
            raise StoreError('%s: an SQLite database is a file: sqlite:PATH, no user or password'
                             % _hide(url))
        self.path = path

    def redact(self, text):
        text = str(text)
        for s in self.secrets:
            text = text.replace(s, '***')
        # Any other URL's password, e.g. in a driver's message.
        return re.sub(r'(://[^/\s:@]*:)[^@\s]*@', r'\1***@', text)

    def __str__(self):
        if self.kind == 'sqlite':
            return visible_line('sqlite:' + self.path)
        return visible_line(self.redact(re.sub(r'(://[^/:@]*:)[^@]*@', r'\1***@', self.url)))


def migrations():
    """(version, name, statements) of each migration file, in order."""
    out = []
    for name in sorted(os.listdir(MIGRATIONS)):
        m = re.fullmatch(r'(\d{4})_[\w-]+\.sql', name)
        if not m:
            continue
        with open(os.path.join(MIGRATIONS, name), encoding='utf-8') as f:
            text = re.sub(r'--[^\n]*', '', f.read())
        out.append((int(m.group(1)), name, [s.strip() for s in text.split(';') if s.strip()]))
    return out


class Database:
    """A connection, its dialect, transactions and parameterised SQL
    (written with ? placeholders)."""

    def __init__(self, url):
        self.url = url if isinstance(url, URL) else URL(url)
        self.kind = self.url.kind
        try:
            self.conn = self._connect()
            self.migrate()
        except StoreError:
            raise
        except Exception as e:  # noqa: BLE001 - every driver error is the same to the operator
            raise StoreError('%s: %s' % (self.url, self.url.redact(_first_line(e)))) from None

    def _connect(self):
        if self.kind == 'sqlite':
            d = os.path.dirname(self.url.path)
            if d and not os.path.isdir(d):
                raise StoreError('%s: no folder %s' % (self.url, d))
            c = sqlite3.connect(self.url.path, timeout=60, isolation_level=None, check_same_thread=False)
            c.execute('PRAGMA busy_timeout = 60000')
            _wal(c)
            c.execute('PRAGMA foreign_keys = ON')
            return c
        try:
            import psycopg2
        except ImportError:
            raise StoreError('%s: a postgresql:// database needs the package python3-psycopg2' % self.url) from None
        c = psycopg2.connect(**self.url.params)
        c.autocommit = False
        return c

    def sql(self, text):
        return text if self.kind == 'sqlite' else text.replace('%', '%%').replace('?', '%s')

    def tx(self):
        return _Tx(self)

    def execute(self, cur, text, args=()):
        cur.execute(self.sql(text), tuple(args))
        return cur

    def query(self, text, args=()):
        with self.tx() as cur:
            return self.execute(cur, text, args).fetchall()

    def migrate(self):
        known = migrations()
        with self.tx() as cur:
            if self.kind == 'postgresql':
                cur.execute('SELECT pg_advisory_xact_lock(%s)', (PG_LOCK,))
            self.execute(cur, 'CREATE TABLE IF NOT EXISTS schema_version ('
                              'version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied TEXT NOT NULL)')
            have = self.execute(cur, 'SELECT MAX(version) FROM schema_version').fetchone()[0] or 0
            newest = known[-1][0] if known else 0
            if have > newest:
                raise StoreError('%s: schema version %d is newer than this station knows (%d)'
                                 % (self.url, have, newest))
            for version, name, statements in known:
                if version <= have:
                    continue
                for s in statements:
                    self.execute(cur, s)
                self.execute(cur, 'INSERT INTO schema_version (version, name, applied) VALUES (?, ?, ?)',
                             (version, name, stamp(time.time())))

    def unreachable(self, e):
        """Whether an error is the database out of reach (a lost
        connection, a server restarting, a locked or full disk) rather than
        its refusing what was sent."""
        if self.kind == 'sqlite':
            return isinstance(e, sqlite3.OperationalError) and any(
                w in str(e).lower() for w in ('locked', 'busy', 'disk', 'i/o', 'unable to open', 'readonly'))
        import psycopg2
        return isinstance(e, (psycopg2.OperationalError, psycopg2.InterfaceError)) or bool(self.conn.closed)

    def version(self):
        return self.query('SELECT MAX(version) FROM schema_version')[0][0]

    def close(self):
        try:
            self.conn.close()
        except Exception:  # noqa: BLE001
            pass


def _wal(c, limit=60.0):
    """WAL mode, waiting for the lock: switching a new database to WAL
    answers SQLITE_BUSY at once, without the busy handler, while another
    station opens it too."""
    deadline = time.monotonic() + limit
    while True:
        try:
            c.execute('PRAGMA journal_mode = WAL')
            return
        except sqlite3.OperationalError as e:
            if 'locked' not in str(e) and 'busy' not in str(e):
                raise
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def _first_line(e):
    return (str(e).strip().splitlines() or [type(e).__name__])[0]


class _Tx:
    def __init__(self, db):
        self.db = db

    def __enter__(self):
        self.cur = self.db.conn.cursor()
        if self.db.kind == 'sqlite':
            # Take the write lock at once: a reader turned writer would get
            # SQLITE_BUSY without waiting.
            self.cur.execute('BEGIN IMMEDIATE')
        return self.cur

    def __exit__(self, typ, *_):
        try:
            if typ is None:
                if self.db.kind == 'sqlite':
                    self.cur.execute('COMMIT')
                else:
                    self.db.conn.commit()
                return False
        except Exception:
            self.rollback()
            raise
        finally:
            self.cur.close()
        self.rollback()
        return False

    def rollback(self):
        # On a lost connection there is nothing to roll back.
        try:
            if self.db.kind == 'sqlite':
                if self.db.conn.in_transaction:
                    self.db.conn.execute('ROLLBACK')
            else:
                self.db.conn.rollback()
        except Exception:  # noqa: BLE001
            pass


def _text(v):
    return None if v is None else str(v)


def _bool(v):
    return None if v is None else bool(v)


# What a board printed is kept as it came, in both databases: a NUL (which
# PostgreSQL's text refuses) as \x00, and a backslash that would read as
# such an escape as \x5c. untext() reads it back.
_ESCAPE = re.compile(r'\x00|\\(?=x)')
_UNESCAPE = re.compile(r'\\x([0-9a-fA-F]{2})')


def board_text(v):
    """A text a board printed as the database keeps it."""
    if v is None:
        return None
    return _ESCAPE.sub(lambda m: '\\x00' if m.group() == '\x00' else '\\x5c', str(v))


def untext(v):
    """board_text() read back."""
    if not isinstance(v, str) or '\\x' not in v:
        return v
    return _UNESCAPE.sub(lambda m: chr(int(m.group(1), 16)), v)


# A figure a board printed with more digits than a double holds arrives as
# its text (strict JSON has no Infinity).
NUMERAL = re.compile(r'[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?')


def figure(v):
    """A figure as a double, or None for one that is no number (a device's
    node). One too big for a double (a board printing 400 digits) is
    +/-Infinity, as a float text that big reads, out of any limit."""
    if isinstance(v, str):
        return float(v) if NUMERAL.fullmatch(v) else None
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return None
    try:
        return float(v)
    except OverflowError:
        return math.inf if v > 0 else -math.inf


SPILL = 'station.db-unwritten.jsonl'
# The events that make rows; the others (console, key_start) write none.
ROWS = frozenset(('run', 'board', 'key_end', 'board_end', 'run_end'))
# Events the writer holds at most (about 1 KiB each); past that, the
# newest go straight to the spill file until it catches up.
HOLD = 4096
# Events in one transaction at most, when they queued up.
BATCH = 256


class Rows:
    """A run's events as the schema's rows, an event at a time or several
    in one transaction. It keeps what the run's event said (its id,
    station, operator, folder, the keys of each slot) and the keys judged
    so far: a board's end gives each key it never got to a 'not run' row."""

    def __init__(self, db):
        self.db = db
        self.url = db.url
        self.run = None
        self.run_ev = None
        self.station = socket.gethostname()
        self.operator = None
        self.out = None
        self.keys = {}          # slot -> the keys the run gives it
        self.judged = set()     # (slot, key) with a row, or set aside
        self.set_aside = 0      # the run's events the database refused
        self.written = 0        # rows

    def begin(self, ev):
        """The run's own values, known whatever becomes of its row."""
        self.station = ev.get('station') or self.station
        self.run = ev.get('run') or '%s-%s-%s' % (
            time.strftime('%Y%m%dT%H%M%SZ', time.gmtime(ev.get('t'))), self.station, secrets.token_hex(3))
        self.run_ev = dict(ev, run=self.run)
        self.operator = ev.get('operator')
        self.out = ev.get('out')
        self.keys = {b.get('slot'): list(b.get('keys') or [])
                     for b in ev.get('boards') or [] if isinstance(b, dict)}
        self.judged = set()

    def write_one(self, ev):
        """One event in one transaction: None when written, else (refused,
        why): refused True when the database will not take this event,
        False when it cannot be reached."""
        return self.write_many([ev])

    def write_many(self, evs):
        """Events in one transaction, all or none; as write_one."""
        try:
            n = 0
            with self.db.tx() as cur:
                for ev in evs:
                    n += self.write(cur, ev)
        except Exception as e:  # noqa: BLE001 - a board never stops for the database
            return (not self.db.unreachable(e), self.url.redact(_first_line(e)))
        self.written += n
        return None

    def x(self, cur, text, *args):
        self.db.execute(cur, text, args)
        return 1

    def write(self, cur, ev):
        t = stamp(ev.get('t', time.time()))
        kind = ev['type']
        if kind == 'run':
            n = self.x(cur, 'INSERT INTO runs (run, station, operator, out, started) VALUES (?, ?, ?, ?, ?) '
                            'ON CONFLICT DO NOTHING', self.run, self.station, self.operator, _text(self.out), t)
            for b in ev.get('boards') or []:
                n += self.board_row(cur, b['slot'], t, address=b.get('address'), type_=b.get('type'))
                n += self.set_unit(cur, b['slot'], b.get('unit'), None, None, t)
            return n
        if self.run is None:
            raise StoreError('a %s event before the run' % kind)
        if kind == 'board':
            n = self.board_row(cur, ev['slot'], t)
            return n + self.set_unit(cur, ev['slot'], ev.get('unit'), ev.get('identity'), ev.get('status'), t)
        if kind == 'key_end':
            return self.key_rows(cur, ev)
        if kind == 'board_end':
            return self.board_end(cur, ev, t)
        if kind == 'run_end':
            return self.x(cur, 'UPDATE runs SET ended = ?, status = ?, set_aside = ? WHERE run = ?',
                          t, ev.get('status'), self.set_aside, self.run)
        return 0

    def board_end(self, cur, ev, t):
        passed = ev.get('passed')
        first = ev.get('first_pass', passed)
        self.board_row(cur, ev['slot'], t)
        # The keys the board never got to are results too: a yield per
        # key counts them as not passed, as the reports do.
        n = 0
        for key in self.keys.get(ev['slot'], []):
            if (ev['slot'], key) not in self.judged:
                self.db.execute(cur, 'INSERT INTO keys (run, slot, key, attempt, verdict, details, started, '
                                     'ended, seconds, first_pass) SELECT ?, ?, ?, 1, ?, ?, NULL, ?, NULL, ? '
                                     'WHERE NOT EXISTS (SELECT 1 FROM keys WHERE run = ? AND slot = ? '
                                     'AND key = ?)',
                                (self.run, ev['slot'], key, texts.NOT_RUN, board_text(ev.get('status')), t, False,
                                 self.run, ev['slot'], key))
                n += max(cur.rowcount or 0, 0)
        return n + self.x(cur, 'UPDATE boards SET ended = ?, status = ?, passed = ?, first_pass = ? '
                               'WHERE run = ? AND slot = ?',
                          t, board_text(ev.get('status')), _bool(passed), _bool(first), self.run, ev['slot'])

    def set_unit(self, cur, slot, unit, identity, status, t):
        """The unit's row (first and last seen) and what the board said of itself."""
        n = 0
        if unit:
            n += self.x(cur, 'INSERT INTO units (unit, type, first_seen, last_seen) '
                             'SELECT ?, type, ?, ? FROM boards WHERE run = ? AND slot = ? '
                             'ON CONFLICT (unit) DO UPDATE SET last_seen = CASE WHEN excluded.last_seen > '
                             'units.last_seen THEN excluded.last_seen ELSE units.last_seen END, '
                             'type = excluded.type', unit, t, t, self.run, slot)
        if unit or identity or status is not None:
            self.x(cur, 'UPDATE boards SET unit = COALESCE(?, unit), identity = COALESCE(?, identity), '
                        'status = COALESCE(?, status) WHERE run = ? AND slot = ?',
                   unit or None, json.dumps(identity, ensure_ascii=False, sort_keys=True) if identity else None,
                   board_text(status), self.run, slot)
        return n

    def board_row(self, cur, slot, t, address=None, type_=None):
        """The board's row, made when first seen."""
        self.db.execute(cur, 'INSERT INTO boards (run, slot, station, operator, address, type, started) '
                             'VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (run, slot) DO NOTHING',
                        (self.run, slot, self.station, self.operator, address, type_, t))
        return cur.rowcount if cur.rowcount and cur.rowcount > 0 else 0

    def key_rows(self, cur, ev):
        """A key's attempt, its parts and figures; written again (an import
        of the same events) it is the same rows."""
        slot, key, attempt = ev['slot'], ev['key'], ev.get('attempt') or 1
        n = self.board_row(cur, slot, stamp(ev.get('started') or ev['t']))
        verdict = ev['verdict']
        details = ev.get('details')
        if isinstance(details, list):
            details = '\n'.join(details)
        n += self.x(cur, 'INSERT INTO keys (run, slot, key, attempt, verdict, details, started, ended, '
                         'seconds, first_pass) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING',
                    self.run, slot, key, attempt, verdict, board_text(details or None), stamp(ev.get('started')),
                    stamp(ev.get('ended', ev['t'])), ev.get('seconds'), attempt == 1 and verdict == texts.PASS)
        for p in ev.get('parts') or []:
            n += self.x(cur, 'INSERT INTO parts (run, slot, key, attempt, part, verdict, details) '
                             'VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING', self.run, slot, key, attempt,
                        p['name'], p['verdict'], board_text('\n'.join(p.get('details') or []) or None))
            limits = p.get('limits') or {}
            for name, value in sorted((p.get('figures') or {}).items()):
                value = figure(value)
                if value is None:
                    continue
                lim = limits.get(name) or {}
                n += self.x(cur, 'INSERT INTO figures (run, slot, key, attempt, part, name, value, '
                                 'limit_min, limit_max) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING',
                            self.run, slot, key, attempt, p['name'], name, value,
                            lim.get('min'), lim.get('max'))
        return n


class Spill:
    """OUT/station.db-unwritten.jsonl, the events the database did not
    take, after the run's own event (so that the file alone can be
    imported). The writer and the boards (when it is far behind) both
    append to it."""

    def __init__(self, url, say):
        self.url = url
        self.say = say
        self.lock = threading.Lock()
        self.out = None
        self.run_ev = None
        self.spilled = False    # the run's event is in the file

    def begin(self, out, run_ev):
        self.out, self.run_ev, self.spilled = out, run_ev, False

    def path(self):
        return os.path.join(self.out or '.', SPILL)

    def keep(self, lines):
        """Events appended to the file; its path, or None."""
        with self.lock:
            head = [] if self.spilled or self.run_ev is None else [self.run_ev]
            path = self.path()
            try:
                with open(path, 'a', encoding='utf-8') as f:
                    f.write(''.join(json.dumps(e, ensure_ascii=False) + '\n' for e in head + lines))
            except OSError as e:
                self.say('station: results database %s: %d event(s) not written, nor kept (%s: %s)'
                         % (self.url, len(lines), path, e.strerror))
                return None
            self.spilled = True
            return path


class Store:
    """The bus's subscriber. An event the database cannot take now (not
    reachable: a server restarting, a locked file) waits and is tried again
    with the next ones; one it refuses (a text or number it will not take)
    is set aside with its reason, and the events after it are written. Both
    end up in OUT/station.db-unwritten.jsonl (set-aside ones at once), which
    `station import` loads.

    Called directly, each event is written before the call returns. Once
    started (start()), a call only queues the event and one writer thread
    does the transactions, several events in one when they queued up, so no
    board waits for the database. It commits as soon as it has something:
    a station killed loses only what came in the last moments. A database
    far behind (or gone) holds at most HOLD events in memory; the newer ones
    go to the spill file at once, said once, and never block a board. At the
    run's end the writer drains: what it still cannot write is spilled."""

    def __init__(self, url, say=None, db=None):
        self.db = db or Database(url)
        self.url = self.db.url
        self.say = say or (lambda m: print(m, file=sys.stderr, flush=True))
        self.rows = Rows(self.db)
        self.unwritten = Spill(self.url, self.say)
        self.pending = []       # taken for writing, not written yet (the writer's own once started)
        self.set_aside = []     # (event, why the database refused it)
        self.failed = False
        self.cond = threading.Condition()
        self.queue = collections.deque()    # queued, not yet taken by the writer
        self.held = 0           # queued or pending
        self.busy = False       # the writer has events in hand
        self.behind = 0         # events spilled since the writer last caught up
        self.writer = None
        self.closing = False

    def __repr__(self):
        return 'the results store (%s)' % self.url

    def start(self):
        """From now on one thread writes; a call only queues."""
        self.writer = threading.Thread(target=self._write_loop, name='results', daemon=True)
        self.writer.start()

    def __call__(self, ev):
        if ev['type'] == 'run':
            self.rows.begin(ev)
            self.unwritten.begin(self.rows.out, self.rows.run_ev)
        if self.writer is None:
            self.pending.append(ev)
            self.flush()
        elif ev['type'] in ROWS:
            self.queue_one(ev)
        if ev['type'] == 'run_end' and self.spill():
            raise KeyboardInterrupt     # once the results are safe

    def queue_one(self, ev):
        with self.cond:
            if self.held < HOLD:
                self.queue.append(ev)
                self.held += 1
                self.cond.notify_all()
                return
            self.behind += 1
            first = self.behind == 1
            if ev['type'] == 'key_end':
                self.rows.judged.add((ev['slot'], ev['key']))
        # In the board's thread: one short append, never a wait for the database.
        path = self.unwritten.keep([dict(ev, run=self.rows.run)])
        if first and path:
            self.say('station: results database %s: %d event(s) behind, the next ones kept in %s until it '
                     'catches up (station import %s --db URL)' % (self.url, HOLD, path, path))

    def drain(self):
        """Waits until the writer has tried every event queued so far; a
        Ctrl-C meanwhile waits too (the run's last rows are being written).
        Whether one came."""
        interrupted = False
        if self.writer is None:
            return interrupted
        with self.cond:
            while self.queue or self.busy:
                try:
                    self.cond.wait()
                except KeyboardInterrupt:
                    interrupted = True
        return interrupted

    def _write_loop(self):
        while True:
            with self.cond:
                while not self.queue and not self.closing:
                    self.cond.wait()
                if not self.queue:
                    return
                self.pending.extend(self.queue)
                self.queue.clear()
                self.busy = True
            before = len(self.pending)
            try:
                self.flush()
            except Exception as e:  # noqa: BLE001 - the events stay, spilled at the run's end
                self.say('station: results database %s: not written: %s: %s'
                         % (self.url, type(e).__name__, self.url.redact(_first_line(e))))
            caught_up = 0
            with self.cond:
                self.held -= before - len(self.pending)
                if self.held < HOLD // 2 and self.behind:
                    caught_up, self.behind = self.behind, 0
            if caught_up:
                self.say('station: results database %s: caught up; %d event(s) kept in %s'
                         % (self.url, caught_up, self.unwritten.path()))
            with self.cond:
                self.busy = False
                self.cond.notify_all()
            if self.pending:
                # Not reachable: tried again with the next event, as called directly.
                with self.cond:
                    while not self.queue and not self.closing:
                        self.cond.wait()

    def flush(self):
        while self.pending:
            batch = self.pending[:BATCH]
            for ev in batch:
                if ev['type'] == 'key_end':
                    self.rows.judged.add((ev['slot'], ev['key']))
            got = self.rows.write_many(batch)
            if got and got[0] and len(batch) > 1:
                # One of them is refused: each in its own transaction, to set that one aside.
                batch = batch[:1]
                got = self.rows.write_many(batch)
            if got and not got[0]:
                if not self.failed:
                    self.say('station: results database %s: %s (kept; tried again with the next result)'
                             % (self.url, got[1]))
                self.failed = True
                self.reconnect()
                return
            del self.pending[:len(batch)]
            if got:
                self.put_aside(batch[0], got[1])
                continue
            if self.failed:
                self.say('station: results database %s: written again' % self.url)
                self.failed = False

    def put_aside(self, ev, why):
        self.set_aside.append((ev, why))
        self.rows.set_aside = len(self.set_aside)
        path = self.unwritten.keep([dict(ev, run=self.rows.run, set_aside=why)])
        self.say('station: results database %s: %s set aside, the database refuses it: %s (%s)'
                 % (self.url, what(ev), why, 'kept in %s' % path if path else 'not kept'))

    def reconnect(self):
        if self.db.kind != 'postgresql' or not self.db.conn.closed:
            return
        try:
            self.db.conn = self.db._connect()
        except Exception:  # noqa: BLE001 - tried again with the next event
            pass

    def spill(self):
        """What could not be written, kept beside the reports; whether a
        Ctrl-C came while the writer drained."""
        interrupted = self.drain()
        if not self.pending:
            return interrupted
        path = self.unwritten.keep([dict(ev, run=self.rows.run) for ev in self.pending
                                    if ev is not self.rows.run_ev])
        if path:
            self.say('station: results database %s: %d event(s) not written, kept in %s '
                     '(station import %s --db URL, once the database is back)'
                     % (self.url, len(self.pending), path, path))
            with self.cond:
                self.held -= len(self.pending)
            self.pending = []
        return interrupted

    def summary(self):
        """The line the run's summary ends with when events were set aside."""
        self.drain()
        if not self.set_aside:
            return ''
        return ('results database: %d event(s) set aside, the database refuses them; kept in %s\n'
                % (len(self.set_aside), self.unwritten.path()))

    def close(self):
        self.spill()
        if self.writer is not None:
            with self.cond:
                self.closing = True
                self.cond.notify_all()
            self.writer.join()
        self.db.close()


def what(ev):
    """An event as the operator knows it, in one line."""
    kind = ev.get('type')
    if kind == 'key_end':
        return 'key %s%s of slot %s' % (ev.get('key'), '' if (ev.get('attempt') or 1) == 1 else
                                        ' (try %s)' % ev.get('attempt'), ev.get('slot'))
    if ev.get('slot') is not None:
        return 'the %s event of slot %s' % (kind, ev.get('slot'))
    return 'the %s event' % kind


def open_url(url, say=None):
    """The store for --db; StoreError (redacted) when it cannot be used."""
    return Store(url, say)
