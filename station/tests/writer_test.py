#!/usr/bin/python3
"""The results database written off the boards' path: a database that takes
no row at all for the whole run (SQLite's write lock held by another
program; PostgreSQL's first key row waiting on a lock) delays no key, and
its rows are all there once it answers again."""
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

from where import HERE, STATION  # noqa: E402  (and stationlib on the path)

try:
    import psycopg2
except ImportError:
    raise SystemExit('writer_test: needs the package python3-psycopg2')

import pgcluster  # noqa: E402
from fakeboard import FakeBoard  # noqa: E402
from stationlib import store  # noqa: E402

PG = None
BOARDS = 3
HOLD = 727002       # the advisory lock the PostgreSQL trigger waits for


def setUpModule():
    global PG
    PG = pgcluster.Cluster().start()


def tearDownModule():
    PG.stop()


def fixture(name):
    with open(os.path.join(HERE, 'fixtures', name + '.bin'), 'rb') as f:
        return f.read()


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


if __name__ == '__main__':
    unittest.main()
