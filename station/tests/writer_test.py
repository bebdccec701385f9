#!/usr/bin/python3
"""The results database written off the boards' path: a database that takes
no row at all for the whole run (SQLite's write lock held by another
program; PostgreSQL's first key row waiting on a lock) delays no key, and
its rows are all there once it answers again; one far behind spills the
newer events at once; one gone at the end gets the rest spilled. The bus
between them: no subscriber held up by one board holds up another board."""
import glob
import json
import os
import select
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from where import STATION, fixture  # noqa: E402  (and stationlib on the path)

try:
    import psycopg2
except ImportError:
    raise SystemExit('writer_test: needs the package python3-psycopg2')

import pgcluster  # noqa: E402
from fakeboard import FakeBoard  # noqa: E402
from stationlib import events, store  # noqa: E402

PG = None
BOARDS = 3
HOLD = 727002       # the advisory lock the PostgreSQL trigger waits for


def setUpModule():
    global PG
    PG = pgcluster.Cluster().start()


def tearDownModule():
    PG.stop()



class Held:
    """A database that answers nothing until let go."""

    def __init__(self, kind, tmp):
        self.kind = kind
        if kind == 'sqlite':
            self.url = os.path.join(tmp, 'held.db')
            store.Database(self.url).close()
            return
        self.url = PG.createdb('held_%d' % os.getpid())
        self.admin = psycopg2.connect(host=PG.socket, user=pgcluster.USER, password=PG.password,
                                      dbname=self.url.rsplit('/', 1)[1])
        self.admin.autocommit = True
        store.Database(self.url).close()
        with self.admin.cursor() as cur:
            cur.execute('CREATE FUNCTION hold() RETURNS trigger AS $$ BEGIN PERFORM pg_advisory_lock(%d); '
                        'PERFORM pg_advisory_unlock(%d); RETURN NEW; END $$ LANGUAGE plpgsql' % (HOLD, HOLD))
            cur.execute('CREATE TRIGGER hold BEFORE INSERT ON keys FOR EACH ROW EXECUTE FUNCTION hold()')
            cur.execute('SELECT pg_advisory_lock(%d)' % HOLD)

    def hold(self):
        """Once the station has opened it: no row goes in from now on."""
        if self.kind == 'sqlite':
            self.conn = sqlite3.connect(self.url, isolation_level=None)
            self.conn.execute('BEGIN IMMEDIATE')

    def let_go(self):
        if self.kind == 'sqlite':
            self.conn.execute('COMMIT')
            self.conn.close()
        else:
            with self.admin.cursor() as cur:
                cur.execute('SELECT pg_advisory_unlock(%d)' % HOLD)

    def keys(self):
        """The key rows written by now, read past the hold."""
        if self.kind == 'sqlite':
            c = sqlite3.connect(self.url)
            try:
                return c.execute('SELECT COUNT(*) FROM keys').fetchone()[0]
            finally:
                c.close()
        with self.admin.cursor() as cur:
            cur.execute('SELECT COUNT(*) FROM keys')
            return cur.fetchone()[0]

    def close(self):
        if self.kind == 'postgresql':
            self.admin.close()


class Lines:
    """The station's output read line by line, with a deadline that only
    fails a station that hangs."""

    def __init__(self, stream):
        self.stream = stream
        self.buf = b''
        self.seen = []

    def until(self, want, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            while b'\n' in self.buf:
                line, self.buf = self.buf.split(b'\n', 1)
                self.seen.append(line.decode('utf-8', 'replace'))
                if want(self.seen[-1]):
                    return self.seen[-1]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.stream], [], [], left)[0]:
                raise AssertionError('the station did not get on; it said:\n' + '\n'.join(self.seen))
            data = os.read(self.stream.fileno(), 65536)
            if not data:
                raise AssertionError('the station ended; it said:\n' + '\n'.join(self.seen))
            self.buf += data


class Writer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_database_that_takes_no_row_delays_no_key(self):
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                db = Held(kind, self.tmp)
                gate = threading.Event()
                boards = [FakeBoard(fixture('good'), gate=gate) for _ in range(BOARDS)]
                addresses = [b.listen(os.path.join(self.tmp, '%s%d.sock' % (kind, i)))
                             for i, b in enumerate(boards)]
                out = os.path.join(self.tmp, 'out-' + kind)
                p = subprocess.Popen([STATION, '--out', out, '--db', db.url, '--plain']
                                     + ['s%d=%s' % (i, a) for i, a in enumerate(addresses)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                try:
                    said = Lines(p.stdout)
                    said.until(lambda line: ' board(s), keys ' in line)
                    db.hold()
                    gate.set()
                    # Every board typed every key and q, and ended, while the
                    # database took none of it.
                    for _ in range(BOARDS):
                        said.until(lambda line: ': ended, passed' in line)
                    self.assertEqual(db.keys(), 0)
                    for b in boards:
                        self.assertTrue(bytes(b.received).endswith(b'q\r'), bytes(b.received)[-40:])
                    db.let_go()
                    rest, _ = p.communicate(timeout=120)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stdout.close()
                    for b in boards:
                        b.close()
                self.assertEqual(p.returncode, 0, '\n'.join(said.seen) + rest.decode())
                # Every key of every report is a row now, nothing spilled.
                want = 0
                for path in glob.glob(os.path.join(out, '*.json')):
                    with open(path, encoding='utf-8') as f:
                        want += len(json.load(f)['keys'])
                self.assertGreater(want, BOARDS)
                self.assertEqual(db.keys(), want)
                self.assertFalse(os.path.exists(os.path.join(out, store.SPILL)))
                db.close()


def ev(type_, **fields):
    return dict(type=type_, t=1767225600.0, **fields)


def key_end(slot, key):
    return ev('key_end', slot=slot, key=key, attempt=1, verdict='pass', started=1767225600.0,
              ended=1767225601.0, seconds=1.0, details=[], parts=[{'name': 'sd', 'verdict': 'pass', 'details': [],
                                                                   'figures': {'write_mib_s': 9.5}}])


class FarBehind(unittest.TestCase):
    """A database that holds the writer up for longer than the events it
    keeps in memory: the newer events go to the spill file at once, the
    board never waits, and nothing is lost."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.hold = store.HOLD

    def tearDown(self):
        store.HOLD = self.hold
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_the_events_past_the_hold_are_spilled_and_imported(self):
        db = Held('sqlite', self.tmp)
        keys = ['k%02d' % i for i in range(20)]
        said = []
        s = store.open_url(db.url, said.append)
        s.start()
        store.HOLD = 5
        db.hold()
        s(ev('run', run='R1', station='line1', operator=None, out=self.tmp,
             boards=[{'slot': 'a', 'address': 'unix:/a', 'type': 'bullet', 'keys': keys}]))
        for k in keys:
            s(key_end('a', k))
            s(ev('console', slot='a', text='noise'))      # no row: never held
        spill = os.path.join(self.tmp, store.SPILL)
        self.assertEqual(said, ['station: results database %s: 5 event(s) behind, the next ones kept in %s until '
                                'it catches up (station import %s --db URL)' % (s.url, spill, spill)])
        self.assertEqual(db.keys(), 0)
        db.let_go()
        s.drain()
        s(ev('board_end', slot='a', status='complete', passed=True, first_pass=True))
        s(ev('run_end', run='R1', status=0))
        s.close()
        self.assertEqual(said[1:], ['station: results database %s: caught up; 16 event(s) kept in %s'
                                    % (s.url, spill)])
        with open(spill, encoding='utf-8') as f:
            kept = [json.loads(line) for line in f]
        self.assertEqual([(e['type'], e.get('key')) for e in kept], [('run', None)] + [('key_end', k)
                                                                                     for k in keys[4:]])
        imp = subprocess.run([STATION, 'import', spill, '--db', db.url], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual((imp.returncode, imp.stderr), (0, 'station import: 17 event(s) of %s in %s\n'
                                                        % (spill, store.URL(db.url))))
        c = sqlite3.connect(db.url)
        try:
            self.assertEqual(c.execute('SELECT key, verdict FROM keys ORDER BY key').fetchall(),
                             [(k, 'pass') for k in keys])
            self.assertEqual(c.execute('SELECT ended IS NOT NULL, status FROM runs').fetchall(), [(1, 0)])
        finally:
            c.close()


class GoneAtTheEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_the_writer_drains_into_the_spill_file(self):
        # The server stops taking connections during the run: what the
        # writer could not write is in the spill file at the run's end, the
        # run's own event first, once; the message says how many.
        url = PG.createdb('gone_%d' % os.getpid())
        name = url.rsplit('/', 1)[1]
        said = []
        s = store.open_url(url, said.append)
        s.start()
        keys = ['0', '2', '5']
        s(ev('run', run='R2', station='line1', operator=None, out=self.tmp,
             boards=[{'slot': 'a', 'address': 'unix:/a', 'type': 'bullet', 'keys': keys}]))
        s(key_end('a', '0'))
        s.drain()
        c = PG.admin()
        cur = c.cursor()
        PG.cut_off(name, cur)
        rest = [key_end('a', '2'), key_end('a', '5'),
                ev('board_end', slot='a', status='complete', passed=True, first_pass=True),
                ev('run_end', run='R2', status=0)]
        for e in rest:
            s(e)
        spill = os.path.join(self.tmp, store.SPILL)
        self.assertEqual(said[-1], 'station: results database %s: 4 event(s) not written, kept in %s (station '
                                   'import %s --db URL, once the database is back)' % (s.url, spill, spill))
        self.assertEqual(len(said), 2, said)
        self.assertRegex(said[0], r'\(kept; tried again with the next result\)$')
        s.close()
        with open(spill, encoding='utf-8') as f:
            kept = [json.loads(line) for line in f]
        self.assertEqual([(e['type'], e.get('key')) for e in kept],
                         [('run', None), ('key_end', '2'), ('key_end', '5'), ('board_end', None), ('run_end', None)])
        cur.execute('ALTER DATABASE "%s" ALLOW_CONNECTIONS true' % name)
        c.close()
        imp = subprocess.run([STATION, 'import', spill, '--db', url], capture_output=True, text=True, timeout=60)
        self.assertEqual((imp.returncode, imp.stderr), (0, 'station import: 5 event(s) of %s in %s\n'
                                                        % (spill, s.url)))
        db = store.Database(url)
        self.assertEqual(db.query('SELECT key, verdict FROM keys ORDER BY key'), [(k, 'pass') for k in keys])
        self.assertEqual(db.query('SELECT status FROM runs'), [(0,)])
        db.close()


class Bus(unittest.TestCase):
    def test_a_subscriber_held_by_one_board_holds_no_other(self):
        bus = events.Bus()
        held, go, got_b = threading.Event(), threading.Event(), threading.Event()

        def slow(e):
            if e['slot'] == 'a':
                held.set()
                go.wait(60)

        def seen(e):
            if e['slot'] == 'b':
                got_b.set()
        bus.subscribe(slow)
        bus.subscribe(seen)
        a = threading.Thread(target=bus.publish, args=('console',), kwargs={'slot': 'a', 'text': 'x'})
        a.start()
        self.assertTrue(held.wait(60))
        b = threading.Thread(target=bus.publish, args=('console',), kwargs={'slot': 'b', 'text': 'y'})
        b.start()
        try:
            self.assertTrue(got_b.wait(10), "board b's event waited for board a's")
        finally:
            go.set()
            a.join()
            b.join()

    def test_each_board_in_order_to_each_subscriber(self):
        # Boards publish at once from their threads; no lock is shared
        # between subscribers, each sees every board's events in order,
        # and one that raises is dropped once while the others go on.
        bus = events.Bus()
        seen = {'all': [], 'state': []}
        lock = threading.Lock()
        dropped = []

        def sub(name):
            def fn(e):
                with lock:
                    seen[name].append((e['slot'], e['n'], e['type']))
            return fn

        def bad(e):
            dropped.append(e)
            raise ValueError('a fault of its own')
        bus.subscribe(sub('all'))
        bus.subscribe(bad)
        bus.subscribe(sub('state'), events.STATE)

        def board(slot):
            for n in range(300):
                bus.publish('console' if n % 3 else 'board', slot=slot, n=n)
        threads = [threading.Thread(target=board, args=('s%d' % i,)) for i in range(8)]
        import contextlib
        import io
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(len(dropped), 1)
        self.assertEqual(err.getvalue().count('dropped after ValueError: a fault of its own'), 1)
        for name, want in (('all', range(300)), ('state', range(0, 300, 3))):
            for i in range(8):
                self.assertEqual([n for s, n, _ in seen[name] if s == 's%d' % i], list(want), name)


if __name__ == '__main__':
    unittest.main()
