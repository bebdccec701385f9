#!/usr/bin/python3
"""The results database against real servers: a private PostgreSQL cluster
(initdb in a temporary folder, a unix socket, stopped at the end) and
SQLite files; the station's own program writing played-back boards, several
at once."""
import csv
import glob
import io
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from where import STATION, fixture  # noqa: E402  (and stationlib on the path)

try:
    import psycopg2  # noqa: F401
except ImportError:
    raise SystemExit('store_test: needs the package python3-psycopg2')

import pgcluster  # noqa: E402
from fakeboard import FakeBoard  # noqa: E402
from stationlib import dbcli, queries, store  # noqa: E402

PG = None
T0 = 1767225600.0       # 2026-01-01T00:00:00Z


def setUpModule():
    global PG
    PG = pgcluster.Cluster().start()


def tearDownModule():
    PG.stop()



_dbs = iter(range(1000))


def new_db(kind, tmp):
    """A fresh, empty database of each kind."""
    if kind == 'sqlite':
        return os.path.join(tmp, 'results%d.db' % next(_dbs))
    return PG.createdb('results%d_%d' % (os.getpid(), next(_dbs)))


def ev(type_, t, **fields):
    return dict(type=type_, t=T0 + t, **fields)


def part(name, verdict='pass', details=(), figures=None, limits=None):
    p = {'name': name, 'verdict': verdict, 'details': list(details), 'figures': figures or {}}
    if limits is not None:
        p['limits'] = limits
    return p


def key_end(t, slot, key, verdict, parts, attempt=1, **extra):
    e = ev('key_end', t, slot=slot, key=key, verdict=verdict, started=T0 + t - 2, ended=T0 + t, seconds=2.0,
           parts=parts, **extra)
    if attempt is not None:
        e['attempt'] = attempt
    return e


def shift_events(run=None, unit_a='CAM-0001', base=0):
    """Two boards: a's key 2 got no answer, then passed after a power cycle;
    b's SD card is slow and its detail is what a board printed."""
    b = base
    return [
        ev('run', b, run=run, station='line1', operator=None, out='/r',
           boards=[{'slot': 'a', 'address': 'unix:/a', 'type': 'bullet', 'keys': ['0', '2']},
                   {'slot': 'b', 'address': 'unix:/b', 'type': 'bullet', 'keys': ['0'], 'unit': 'CAM-0002'}]),
        ev('board', b + 1, slot='a', state='shell', unit=unit_a,
           identity={'mac': '02:00:00:00:00:01', 'serial': 'S1'}, status='not started'),
        key_end(b + 10, 'a', '0', 'pass', [part('sd', figures={'write_mib_s': 9.5, 'read_mib_s': 30.0, 'errors': 0},
                                                limits={'write_mib_s': {'min': 2.0}})]),
        key_end(b + 11, 'b', '0', 'fail', [part('sd', 'fail', ['=HYPERLINK("x") <b>slow</b>', 'write 1.5 < min 2'],
                                                {'write_mib_s': 1.5, 'read_mib_s': 28.25})], attempt=None),
        key_end(b + 20, 'a', '2', 'no answer', [part('alarm1', 'fail')],
                details=["no prompt 2 s after key 2 (in alarm pair 1, last line '2')"]),
        key_end(b + 40, 'a', '2', 'pass', [part('alarm1'), part('alarm2')], attempt=2),
        ev('board_end', b + 41, slot='a', status='complete', passed=True, first_pass=False),
        ev('board_end', b + 42, slot='b', status='complete', passed=False),
        ev('run_end', b + 43, run=run, status=1),
    ]


def rows(db, table):
    cols = {'runs': 'run', 'boards': 'run, slot', 'units': 'unit', 'keys': 'run, slot, key, attempt',
            'parts': 'run, slot, key, attempt, part', 'figures': 'run, slot, key, attempt, part, name'}[table]
    return [tuple(int(v) if isinstance(v, bool) else v for v in r)
            for r in db.query('SELECT * FROM %s ORDER BY %s' % (table, cols))]


def judged(url):
    db = store.Database(url)
    try:
        return bool(db.query('SELECT 1 FROM keys'))
    finally:
        db.close()


def columns(db, table):
    if db.kind == 'sqlite':
        return [r[1] for r in db.query('SELECT * FROM pragma_table_info(?)', (table,))]
    return [r[0] for r in db.query('SELECT column_name FROM information_schema.columns WHERE table_name = ? '
                                   'ORDER BY ordinal_position', (table,))]


HISTORY_A = '''unit CAM-0001: 1 result(s)
2026-01-01T00:00:00.000Z  line1 slot a  type bullet  run R1  passed (not at first pass): complete
    identity: mac=02:00:00:00:00:01, serial=S1
    key 0  pass  2.0 s
    key 2  no answer  2.0 s
        no prompt 2 s after key 2 (in alarm pair 1, last line '2')
    key 2 attempt 2  pass  2.0 s
'''


class Store(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_events_become_rows_the_same_in_both(self):
        got = {}
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                s = store.open_url(new_db(kind, self.tmp))
                for e in shift_events('R1'):
                    s(e)
                self.assertEqual(s.pending, [])
                db = store.Database(s.url)
                got[kind] = {t: rows(db, t) for t in ('runs', 'boards', 'units', 'keys', 'parts', 'figures')}
                r = got[kind]
                self.assertEqual(r['runs'], [('R1', 'line1', None, '/r', '2026-01-01T00:00:00.000Z',
                                              '2026-01-01T00:00:43.000Z', 1, 0)])
                self.assertEqual([(b[1], b[6], b[10], b[11], b[12]) for b in r['boards']],
                                 [('a', 'CAM-0001', 'complete', 1, 0), ('b', 'CAM-0002', 'complete', 0, 0)])
                # One row per attempt; first_pass only for a first attempt that passed.
                self.assertEqual([(k[1], k[2], k[3], k[4], k[9]) for k in r['keys']],
                                 [('a', '0', 1, 'pass', 1), ('a', '2', 1, 'no answer', 0), ('a', '2', 2, 'pass', 0),
                                  ('b', '0', 1, 'fail', 0)])
                self.assertEqual([f[1:] for f in r['figures'] if f[5] == 'write_mib_s'],
                                 [('a', '0', 1, 'sd', 'write_mib_s', 9.5, 2.0, None),
                                  ('b', '0', 1, 'sd', 'write_mib_s', 1.5, None, None)])
                self.assertEqual(queries.key_yield(db, '2026', '2027'), [('0', 2, 1, 1), ('2', 1, 0, 1)])
                self.assertEqual(queries.board_yield(db, '2026', '2027', 'type'), [('bullet', 2, 0, 1)])
                self.assertEqual(queries.board_yield(db, '2026', '2027', 'slot'),
                                 [('line1/a', 1, 0, 1), ('line1/b', 1, 0, 0)])
                self.assertEqual(dbcli.yield_table(queries.key_yield(db, '2026', '2027'), 'key'),
                                 'key  boards  first pass  yield  final   yield\n'
                                 '---------------------------------------------\n'
                                 '0         2           1  50.0%      1   50.0%\n'
                                 '2         1           0   0.0%      1  100.0%\n')
                self.assertEqual(queries.key_yield(db, '2026-01-02', '2027'), [])
                self.assertEqual(dbcli.history(db, 'CAM-0001'), HISTORY_A)
                self.assertIsNone(dbcli.history(db, "CAM' OR '1'='1"))
                f = io.StringIO()
                self.assertEqual(dbcli.export(db, '2026', '2027', 'keys', f), 4)
                got_csv = list(csv.reader(io.StringIO(f.getvalue())))
                self.assertEqual(got_csv[0][-2:], ['seconds', 'details'])
                # What a board printed never reaches a spreadsheet as a formula.
                self.assertEqual(got_csv[2][6:10] + got_csv[2][-1:],
                                 ['0', '1', 'fail', '0', '\'=HYPERLINK("x") <b>slow</b>\nwrite 1.5 < min 2'])
                db.close()
        self.assertEqual(got['sqlite'], got['postgresql'])

    def test_keys_a_board_never_got_to_are_rows(self):
        # A board that stopped after key 0, and one whose console never opened.
        events = [
            ev('run', 0, run='R3', station='line3', operator=None, out='/r3',
               boards=[{'slot': 'd', 'address': 'unix:/d', 'type': 'bullet', 'keys': ['0', '2', '5']},
                       {'slot': 'e', 'address': 'unix:/e', 'type': 'bullet', 'keys': ['0']}]),
            key_end(5, 'd', '0', 'rebooted', []),
            ev('board_end', 6, slot='d', status='rebooted', passed=False, first_pass=False),
            ev('board_end', 7, slot='e', status='no console: refused', passed=False, first_pass=False),
            ev('run_end', 8, run='R3', status=1),
        ]
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                s = store.open_url(new_db(kind, self.tmp))
                for e in events:
                    s(e)
                db = store.Database(s.url)
                self.assertEqual([(k[1], k[2], k[3], k[4], k[5], k[9]) for k in rows(db, 'keys')], [
                    ('d', '0', 1, 'rebooted', None, 0), ('d', '2', 1, 'not run', 'rebooted', 0),
                    ('d', '5', 1, 'not run', 'rebooted', 0), ('e', '0', 1, 'not run', 'no console: refused', 0)])
                self.assertEqual(queries.key_yield(db, '2026', '2027'), [('0', 2, 0, 0), ('2', 1, 0, 0), ('5', 1, 0, 0)])
                # Keys never started (no start time) come after those that ran, in both databases alike.
                f = io.StringIO()
                dbcli.export(db, '2026', '2027', 'keys', f)
                self.assertEqual([(r[3], r[6], r[8]) for r in list(csv.reader(io.StringIO(f.getvalue())))[1:]],
                                 [('d', '0', 'rebooted'), ('d', '2', 'not run'), ('d', '5', 'not run'),
                                  ('e', '0', 'not run')])
                db.close()

    def test_a_unit_tested_again(self):
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                url = new_db(kind, self.tmp)
                s = store.open_url(url)
                for e in shift_events('R1'):
                    s(e)
                s = store.open_url(url)
                for e in shift_events(None, base=3600):
                    s(e)
                db = store.Database(url)
                self.assertEqual(rows(db, 'units')[0], ('CAM-0001', 'bullet', '2026-01-01T00:00:01.000Z',
                                                        '2026-01-01T01:00:01.000Z'))
                text = dbcli.history(db, 'CAM-0001')
                self.assertTrue(text.startswith('unit CAM-0001: 2 result(s)\n2026-01-01T00:00:00.000Z'), text)
                # A run given no id gets one of its own.
                [run] = [r[0] for r in rows(db, 'runs') if r[0] != 'R1']
                self.assertRegex(run, r'^20260101T010000Z-line1-[0-9a-f]{6}$')
                db.close()

    def test_schema_and_its_migrations(self):
        mig = os.path.join(self.tmp, 'migrations')
        os.mkdir(mig)
        shutil.copy(glob.glob(os.path.join(store.MIGRATIONS, '0001_*.sql'))[0], mig)
        old, store.MIGRATIONS = store.MIGRATIONS, mig
        try:
            for kind in ('sqlite', 'postgresql'):
                with self.subTest(kind):
                    url = new_db(kind, self.tmp)
                    db = store.Database(url)
                    self.assertEqual(db.version(), 1)
                    self.assertEqual(columns(db, 'keys'), ['run', 'slot', 'key', 'attempt', 'verdict', 'details',
                                                           'started', 'ended', 'seconds', 'first_pass'])
                    self.assertEqual(columns(db, 'figures')[-3:], ['value', 'limit_min', 'limit_max'])
                    db.close()
                    with open(os.path.join(mig, '0002_fixture_note.sql'), 'w') as f:
                        f.write('-- a later change\nALTER TABLE boards ADD COLUMN fixture_note TEXT;\n')
                    try:
                        db = store.Database(url)
                        self.assertEqual([r[:2] for r in db.query('SELECT version, name FROM schema_version '
                                                                  'ORDER BY version')],
                                         [(1, '0001_results.sql'), (2, '0002_fixture_note.sql')])
                        self.assertIn('fixture_note', columns(db, 'boards'))
                        db.close()
                        store.Database(url).close()     # opened again: nothing to apply
                    finally:
                        os.unlink(os.path.join(mig, '0002_fixture_note.sql'))
                    with self.assertRaises(store.StoreError) as e:
                        store.Database(url)
                    self.assertTrue(str(e.exception).endswith(': schema version 2 is newer than this station '
                                                              'knows (1)'), e.exception)
        finally:
            store.MIGRATIONS = old
        self.assertEqual(columns(store.Database(new_db('sqlite', self.tmp)), 'boards'),
                         columns(store.Database(new_db('postgresql', self.tmp)), 'boards'))

    def test_a_new_database_opened_by_many_at_once(self):
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                url = new_db(kind, self.tmp)
                n = 12
                go, errors = threading.Barrier(n), []

                def open_it():
                    go.wait()
                    try:
                        store.Database(url).close()
                    except store.StoreError as e:
                        errors.append(str(e))
                ts = [threading.Thread(target=open_it) for _ in range(n)]
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()
                self.assertEqual(errors, [])
                db = store.Database(url)
                self.assertEqual([r[0] for r in db.query('SELECT version FROM schema_version ORDER BY version')], [1, 2])
                db.close()

    def test_a_server_lost_during_the_run(self):
        # The connection dropped by the server (a restart, a network cut):
        # the results wait and are written on the next event, and the
        # message says so without the password.
        said = []
        s = store.open_url(new_db('postgresql', self.tmp), said.append)
        evs = shift_events('R1')
        for e in evs[:4]:
            s(e)
        admin = psycopg2.connect(host=PG.socket, user=pgcluster.USER, password=PG.password, dbname='postgres')
        admin.autocommit = True
        with admin.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'station'")
            # The backend is told to end; it is gone once the server says so.
            n = 1
            while n:
                cur.execute("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'station'")
                n = cur.fetchone()[0]
        admin.close()
        s(evs[4])
        self.assertEqual(len(s.pending), 1)
        for e in evs[5:]:
            s(e)
        self.assertEqual((s.pending, s.set_aside), ([], []))     # tried again, never set aside
        self.assertEqual(len(said), 2, said)
        self.assertRegex(said[0], r'^station: results database postgresql://station:\*\*\*@%2F.*: .* \(kept; tried '
                                  r'again with the next result\)$')
        self.assertNotIn(PG.password, ''.join(said))
        db = store.Database(s.url)
        self.assertEqual(len(rows(db, 'keys')), 4)
        db.close()

    def test_urls_and_their_passwords(self):
        cases = [
            ('postgresql://station:s%40cret@db.example:5433/results?sslmode=require',
             'postgresql://station:***@db.example:5433/results?sslmode=require',
             {'user': 'station', 'password': 's@cret', 'host': 'db.example', 'port': '5433', 'dbname': 'results',
              'sslmode': 'require'}),
            ('postgresql://%2Frun%2Fpg/results', 'postgresql://%2Frun%2Fpg/results',
             {'host': '/run/pg', 'dbname': 'results'}),
            ('postgres:///results?service=factory&password=p2', 'postgres:///results?service=factory&password=***',
             {'dbname': 'results', 'service': 'factory', 'password': 'p2'}),
        ]
        for url, shown, params in cases:
            with self.subTest(url):
                u = store.URL(url)
                self.assertEqual(str(u), shown)
                self.assertEqual({k: v for k, v in u.params.items()
                                  if k not in ('connect_timeout', 'application_name')}, params)
                pw = params.get('password')
                if pw:
                    self.assertEqual(u.redact('error in %s: %s' % (url, pw)).count(pw), 0)
        self.assertEqual(str(store.URL('sqlite:///var/lib/st.db')), 'sqlite:/var/lib/st.db')
        self.assertEqual(store.URL('out/station.db').path, 'out/station.db')


class Stations(unittest.TestCase):
    """The station program itself writing to the databases."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.boards = []
        self.fds = []

    def tearDown(self):
        for b in self.boards:
            b.close()
        for fd in self.fds:
            os.close(fd)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def line(self, tag):
        """Five played-back boards, one of them on a pty as a serial port."""
        out = []
        for name, faults in (('good', None), ('faulty_pins', None), ('full_card', None), ('good', {'n': 'noise'})):
            b = FakeBoard(fixture(name), faults)
            self.boards.append(b)
            out.append(b.listen(os.path.join(self.tmp, '%s-%d.sock' % (tag, len(self.boards)))))
        master, slave = os.openpty()
        self.fds += [master, slave]
        b = FakeBoard(fixture('good'))
        threading.Thread(target=b.serve, args=(master,), daemon=True).start()
        out.append(os.ttyname(slave) + '@115200')
        return ['s%d=%s' % (i, a) for i, a in enumerate(out)]

    def start(self, out, db, consoles, env=None):
        return subprocess.Popen([STATION, '--out', out, '--db', db] + consoles, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)

    def check_rows_against_reports(self, db, outs):
        """Every key, part and figure of every JSON report is a row, and no
        other row is there."""
        runs = {r[3]: r[0] for r in rows(db, 'runs')}
        self.assertEqual(sorted(runs), sorted(outs))
        want_keys, want_parts, want_figs, want_boards = [], [], [], []
        for out in outs:
            for path in sorted(glob.glob(os.path.join(out, '*.json'))):
                with open(path, encoding='utf-8') as f:
                    j = json.load(f)
                run = j.get('run') or runs[out]
                want_boards.append((run, j['board'], j.get('unit')))
                for final in j['keys']:
                    # Each attempt, the earlier ones first.
                    for i, k in enumerate(final.get('attempts', []) + [final]):
                        a = k.get('attempt', i + 1)
                        want_keys.append((run, j['board'], k['key'], a, k['verdict']))
                        if k['verdict'] == 'not run':
                            continue
                        want_parts += [(run, j['board'], k['key'], a, p, v) for p, v in k['parts'].items()]
                        lim = k.get('limits', {})
                        want_figs += [(run, j['board'], k['key'], a, p, n, float(v),
                                       lim.get(p, {}).get(n, {}).get('min'), lim.get(p, {}).get(n, {}).get('max'))
                                      for p, fs in k['figures'].items() for n, v in fs.items()
                                      if isinstance(v, (int, float)) and not isinstance(v, bool)]
        self.assertEqual(sorted((b[0], b[1], b[6]) for b in rows(db, 'boards')), sorted(want_boards))
        self.assertEqual(sorted(k[:5] for k in rows(db, 'keys')), sorted(want_keys))
        self.assertEqual(sorted(p[:4] + p[4:6] for p in rows(db, 'parts')), sorted(want_parts))
        self.assertEqual(sorted(rows(db, 'figures')), sorted(want_figs))
        self.assertEqual(len(want_boards), 5 * len(outs))
        return len(want_keys) + len(want_parts) + len(want_figs) + 6 * len(outs)

    def test_stations_at_once_lose_no_row(self):
        n = 6
        urls = {'sqlite': new_db('sqlite', self.tmp), 'postgresql': new_db('postgresql', self.tmp)}
        procs, outs = [], {k: [] for k in urls}
        # Every station opens the new database at once: the schema is made once.
        for i in range(n):
            for kind, url in urls.items():
                out = os.path.join(self.tmp, '%s-%d' % (kind, i))
                outs[kind].append(out)
                procs.append(self.start(out, url, self.line('%s%d' % (kind, i))))
        ends = [p.communicate(timeout=300) + (p.returncode,) for p in procs]
        for so, se, rc in ends:
            self.assertEqual((rc, se), (1, ''), so)
        for kind, url in urls.items():
            with self.subTest(kind):
                db = store.Database(url)
                written = self.check_rows_against_reports(db, outs[kind])
                self.assertGreater(written, 500)
                if kind == 'sqlite':
                    self.assertEqual(db.query('PRAGMA journal_mode'), [('wal',)])
                db.close()
        self.assertEqual(glob.glob(os.path.join(self.tmp, '*', '*unwritten*')), [])

    def test_a_database_that_cannot_be_used_is_refused_before_any_board(self):
        notdb = os.path.join(self.tmp, 'notes.txt')
        with open(notdb, 'w') as f:
            f.write('not a database\n' * 100)
        newer = os.path.join(self.tmp, 'newer.db')
        c = sqlite3.connect(newer)
        c.execute('CREATE TABLE schema_version (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied TEXT NOT NULL)')
        c.execute("INSERT INTO schema_version VALUES (9, '0009_x.sql', 'then')")
        c.commit()
        c.close()
        wrong = PG.url().replace(PG.password, 'Wr0ng-' + PG.password)
        cases = [
            ('no server', 'postgresql://station:Zecret1@%2Fnonexistent/results',
             'postgresql://station:***@%2Fnonexistent/results: connection to server on socket '
             '"/nonexistent/.s.PGSQL.5432" failed: No such file or directory'),
            ('wrong password', wrong, 'password authentication failed for user "station"'),
            ('no such database', PG.url('nosuch'), 'database "nosuch" does not exist'),
            ('no folder', os.path.join(self.tmp, 'none', 'x.db'), 'no folder %s' % os.path.join(self.tmp, 'none')),
            ('not a database', notdb, 'file is not a database'),
            ('newer schema', newer, 'schema version 9 is newer than this station knows (2)'),
        ]
        for what, url, message in cases:
            with self.subTest(what):
                b = FakeBoard(fixture('good'))
                self.boards.append(b)
                address = b.listen(os.path.join(self.tmp, 'b%d.sock' % len(self.boards)))
                out = os.path.join(self.tmp, 'out-' + what.replace(' ', '-'))
                p = self.start(out, url, ['cam=' + address])
                so, se = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 2, so + se)
                self.assertEqual(so, '')
                [line] = se.splitlines()
                self.assertTrue(line.startswith('station: results database '), line)
                self.assertIn(message, line)
                for secret in (PG.password, 'Zecret1'):
                    self.assertNotIn(secret, se)
                self.assertEqual(bytes(b.received), b'')
                self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])

    def test_a_station_killed_keeps_what_was_judged(self):
        import signal
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                url = new_db(kind, self.tmp)
                b = FakeBoard(fixture('good'), {'2': 'silent'})
                self.boards.append(b)
                address = b.listen(os.path.join(self.tmp, 'k%d.sock' % len(self.boards)))
                p = self.start(os.path.join(self.tmp, 'out-' + kind), url, ['cam=' + address])
                self.assertTrue(b.silenced.wait(60))
                # The rows are written off the boards' path: a kill loses
                # what came in the last moments, so it comes once key 0 is in.
                deadline = time.monotonic() + 60
                while not judged(url) and time.monotonic() < deadline:
                    time.sleep(0.005)
                p.send_signal(signal.SIGKILL)
                p.communicate(timeout=60)
                db = store.Database(url)
                self.assertEqual([k[1:5] for k in rows(db, 'keys')], [('cam', '0', 1, 'pass')])
                self.assertEqual([r[5:] for r in rows(db, 'runs')], [(None, None, None)])
                db.close()

    def test_the_password_is_never_shown(self):
        # In the URL, or from PGPASSWORD: not in the console output, the
        # reports or the commands' output.
        url = PG.createdb('shown')
        env = dict(os.environ, PGPASSWORD=PG.password)
        no_pw = url.replace(':' + PG.password + '@', '@')
        outs = []
        service = os.path.join(self.tmp, 'pg_service.conf')
        with open(service, 'w') as f:
            f.write('[results]\nhost=%s\nuser=%s\npassword=%s\n' % (PG.socket, pgcluster.USER, PG.password))
        by_service = dict(os.environ, PGSERVICEFILE=service)
        for i, (u, e) in enumerate(((url, None), (no_pw, env), ('postgresql:///shown?service=results', by_service))):
            out = os.path.join(self.tmp, 'out%d' % i)
            outs.append(out)
            p = self.start(out, u, self.line('pw%d' % i), e)
            so, se = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 1, so + se)
            self.assertNotIn(PG.password, so + se)
        html = os.path.join(self.tmp, 'shift.html')
        for cmd in (['history', 's0'], ['yield', '--from', '2000-01-01', '--to', '2100-01-01', '--by', 'slot'],
                    ['export', '--from', '2000-01-01', '--to', '2100-01-01', '--table', 'boards'],
                    ['report', '--from', '2000-01-01', '--to', '2100-01-01', '--out', html],
                    ['yield', '--from', 'yesterday', '--to', 'today']):
            with self.subTest(cmd[0]):
                p = subprocess.run([STATION] + cmd + ['--db', url], capture_output=True, text=True, timeout=120)
                self.assertNotIn(PG.password, p.stdout + p.stderr)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr, "station yield: not a date or time (2026-01-02 or 2026-01-02T06:00): "
                                   "'yesterday'\n")
        for path in glob.glob(os.path.join(self.tmp, '**', '*'), recursive=True) + [html]:
            if os.path.isfile(path) and path != service:
                with open(path, 'rb') as f:
                    self.assertNotIn(PG.password.encode(), f.read(), path)
        db = store.Database(url)
        self.check_rows_against_reports(db, outs)
        db.close()


if __name__ == '__main__':
    unittest.main()
