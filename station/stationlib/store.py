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
import datetime
import json
import os
import re
import secrets
import socket
import sqlite3
import sys
import time
import urllib.parse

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


class URL:
    """A database URL taken apart; str() is safe to show."""

    def __init__(self, url):
        self.url = url
        self.secrets = []
        if url.startswith(('postgresql://', 'postgres://')):
            self.kind = 'postgresql'
            u = urllib.parse.urlsplit(url)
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
        else:
            self.kind = 'sqlite'
            path = url[len('sqlite:'):] if url.startswith('sqlite:') else url
            if path.startswith('//'):
                path = path[2:]         # sqlite:///abs/path
            self.path = path
        env = os.environ.get('PGPASSWORD')
        if env:
            self.secrets.append(env)
        self.secrets = sorted({s for s in self.secrets if s}, key=len, reverse=True)

    def redact(self, text):
        text = str(text)
        for s in self.secrets:
            text = text.replace(s, '***')
        # Any other URL's password, e.g. in a driver's message.
        return re.sub(r'(://[^/\s:@]*:)[^@\s]*@', r'\1***@', text)

    def __str__(self):
        if self.kind == 'sqlite':
            return 'sqlite:' + self.path
        return self.redact(re.sub(r'(://[^/:@]*:)[^@]*@', r'\1***@', self.url))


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
            raise StoreError('a postgresql:// database needs python3-psycopg2') from None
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


class Store:
    """The bus's subscriber. Each event is one transaction; an event that
    cannot be written waits and is tried again with the next ones, and what
    is still unwritten when the run ends goes to a file beside the reports."""

    def __init__(self, url, say=None):
        self.db = Database(url)
        self.url = self.db.url
        self.say = say or (lambda m: print(m, file=sys.stderr, flush=True))
        self.run = None
        self.station = socket.gethostname()
        self.operator = None
        self.out = None
        self.pending = []
        self.failed = False
        self.written = 0        # rows
        self.keys = {}          # slot -> the keys the run gives it
        self.judged = set()     # (slot, key) with a row

    def __repr__(self):
        return 'the results store (%s)' % self.url

    def __call__(self, ev):
        self.pending.append(ev)
        self.flush()
        if ev['type'] == 'run_end':
            self.spill()

    def flush(self):
        while self.pending:
            ev = self.pending[0]
            try:
                with self.db.tx() as cur:
                    self.written += self.write(cur, ev)
            except Exception as e:  # noqa: BLE001 - a board never stops for the database
                if not self.failed:
                    self.say('station: results database %s: %s (kept; tried again with the next result)'
                             % (self.url, self.url.redact(_first_line(e))))
                self.failed = True
                self.reconnect()
                return
            self.pending.pop(0)
            if self.failed:
                self.say('station: results database %s: written again' % self.url)
                self.failed = False

    def reconnect(self):
        if self.db.kind != 'postgresql' or not self.db.conn.closed:
            return
        try:
            self.db.conn = self.db._connect()
        except Exception:  # noqa: BLE001 - tried again with the next event
            pass

    def spill(self):
        """What could not be written, kept beside the reports."""
        if not self.pending:
            return
        path = os.path.join(self.out or '.', 'station.db-unwritten.jsonl')
        try:
            with open(path, 'a', encoding='utf-8') as f:
                for ev in self.pending:
                    f.write(json.dumps(dict(ev, run=self.run), ensure_ascii=False) + '\n')
        except OSError as e:
            self.say('station: results database %s: %d event(s) not written, nor kept (%s)'
                     % (self.url, len(self.pending), e))
            return
        self.say('station: results database %s: %d event(s) not written, kept in %s'
                 % (self.url, len(self.pending), path))
        self.pending = []

    def close(self):
        self.spill()
        self.db.close()

    def x(self, cur, text, *args):
        self.db.execute(cur, text, args)
        return 1

    def write(self, cur, ev):
        t = stamp(ev.get('t', time.time()))
        kind = ev['type']
        if kind == 'run':
            self.station = ev.get('station') or self.station
            self.run = ev.get('run') or '%s-%s-%s' % (
                time.strftime('%Y%m%dT%H%M%SZ', time.gmtime(ev.get('t'))), self.station, secrets.token_hex(3))
            self.operator = ev.get('operator')
            self.out = ev.get('out')
            n = self.x(cur, 'INSERT INTO runs (run, station, operator, out, started) VALUES (?, ?, ?, ?, ?)',
                       self.run, self.station, self.operator, _text(self.out), t)
            for b in ev.get('boards') or []:
                self.keys[b['slot']] = list(b.get('keys') or [])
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
            passed = ev.get('passed')
            first = ev.get('first_pass', passed)
            self.board_row(cur, ev['slot'], t)
            # The keys the board never got to are results too: a yield per
            # key counts them as not passed, as the reports do.
            n = 0
            for key in self.keys.get(ev['slot'], []):
                if (ev['slot'], key) not in self.judged:
                    n += self.x(cur, 'INSERT INTO keys (run, slot, key, attempt, verdict, details, started, '
                                     'ended, seconds, first_pass) VALUES (?, ?, ?, 1, ?, ?, NULL, ?, NULL, ?)',
                                self.run, ev['slot'], key, 'not run', _text(ev.get('status')), t, False)
            return n + self.x(cur, 'UPDATE boards SET ended = ?, status = ?, passed = ?, first_pass = ? '
                                   'WHERE run = ? AND slot = ?',
                              t, _text(ev.get('status')), _bool(passed), _bool(first), self.run, ev['slot'])
        if kind == 'run_end':
            return self.x(cur, 'UPDATE runs SET ended = ?, status = ? WHERE run = ?',
                          t, ev.get('status'), self.run)
        return 0

    def set_unit(self, cur, slot, unit, identity, status, t):
        """The unit's row (first and last seen) and what the board said of itself."""
        n = 0
        if unit:
            n += self.x(cur, 'INSERT INTO units (unit, type, first_seen, last_seen) '
                             'SELECT ?, type, ?, ? FROM boards WHERE run = ? AND slot = ? '
                             'ON CONFLICT (unit) DO UPDATE SET last_seen = excluded.last_seen, '
                             'type = excluded.type', unit, t, t, self.run, slot)
        if unit or identity or status is not None:
            self.x(cur, 'UPDATE boards SET unit = COALESCE(?, unit), identity = COALESCE(?, identity), '
                        'status = COALESCE(?, status) WHERE run = ? AND slot = ?',
                   unit or None, json.dumps(identity, ensure_ascii=False, sort_keys=True) if identity else None,
                   _text(status), self.run, slot)
        return n

    def board_row(self, cur, slot, t, address=None, type_=None):
        """The board's row, made when first seen."""
        self.db.execute(cur, 'INSERT INTO boards (run, slot, station, operator, address, type, started) '
                             'VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (run, slot) DO NOTHING',
                        (self.run, slot, self.station, self.operator, address, type_, t))
        return cur.rowcount if cur.rowcount and cur.rowcount > 0 else 0

    def key_rows(self, cur, ev):
        slot, key, attempt = ev['slot'], ev['key'], ev.get('attempt') or 1
        self.judged.add((slot, key))
        n = self.board_row(cur, slot, stamp(ev.get('started') or ev['t']))
        verdict = ev['verdict']
        details = ev.get('details')
        if isinstance(details, list):
            details = '\n'.join(details)
        n += self.x(cur, 'INSERT INTO keys (run, slot, key, attempt, verdict, details, started, ended, '
                         'seconds, first_pass) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
                    self.run, slot, key, attempt, verdict, details or None, stamp(ev.get('started')),
                    stamp(ev.get('ended', ev['t'])), ev.get('seconds'), attempt == 1 and verdict == 'pass')
        for p in ev.get('parts') or []:
            n += self.x(cur, 'INSERT INTO parts (run, slot, key, attempt, part, verdict, details) '
                             'VALUES (?, ?, ?, ?, ?, ?, ?)', self.run, slot, key, attempt, p['name'],
                        p['verdict'], '\n'.join(p.get('details') or []) or None)
            limits = p.get('limits') or {}
            for name, value in sorted((p.get('figures') or {}).items()):
                if isinstance(value, bool) or not isinstance(value, (int, float)):
                    continue
                lim = limits.get(name) or {}
                n += self.x(cur, 'INSERT INTO figures (run, slot, key, attempt, part, name, value, '
                                 'limit_min, limit_max) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
                            self.run, slot, key, attempt, p['name'], name, float(value),
                            lim.get('min'), lim.get('max'))
        return n


def open_url(url, say=None):
    """The store for --db; StoreError (redacted) when it cannot be used."""
    return Store(url, say)
