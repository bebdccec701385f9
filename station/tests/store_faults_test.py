#!/usr/bin/python3
"""The results database where a line engineer found it going wrong: events
the database refuses, board text it will not take as it is, mistyped
URLs, the spill file loaded back, the read side's mistakes and missing
modules. Black-box: the station's program on played-back boards, SQLite
files and a private PostgreSQL server."""
import csv
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from where import STATION  # noqa: E402  (and stationlib on the path)

try:
    import psycopg2
except ImportError:
    raise SystemExit('store_faults_test: needs the package python3-psycopg2')

import pgcluster  # noqa: E402
import store_test as st  # noqa: E402
from fakeboard import FakeBoard  # noqa: E402
from stationlib import dbcli, store  # noqa: E402

KEYS = ['0', '2', '5', 'b', 'c', 'n']   # station.conf's bullet
NUL_DETAIL = 'SD card: card size unreadable: bad\x00card \\x41'
HUGE = 10 ** 400


def setUpModule():
    st.setUpModule()


def tearDownModule():
    st.tearDownModule()


def admin(db='postgres'):
    c = psycopg2.connect(host=st.PG.socket, user=pgcluster.USER, password=st.PG.password, dbname=db)
    c.autocommit = True
    return c


def dirty_console():
    """good.bin with a NUL (and a backslash escape's look-alike) in a line
    that becomes a failing detail, and a 400-digit RS-485 error count."""
    data = st.fixture('good')
    sd = 'SD[/dev/mmc11]测试开始.\r\n'.encode('gbk')
    assert data.count(sd) == 1
    data = data.replace(sd, sd + '获取硬盘信息失败,bad\x00card \\x41\r\n'.encode('gbk'))
    rs = '测试总计:错误次数0\r\n'.encode('gbk')
    assert data.count(rs) == 1
    return data.replace(rs, rs[:-3] + str(HUGE).encode() + b'\r\n')


def table(db, name):
    return st.rows(db, name)


def everything(db):
    return {t: table(db, t) for t in ('runs', 'boards', 'units', 'keys', 'parts', 'figures')}


class Line(unittest.TestCase):
    """The station itself on played-back boards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.boards = []

    def tearDown(self):
        for b in self.boards:
            b.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_line(self, db, consoles, tag):
        addresses = []
        for i, data in enumerate(consoles):
            b = FakeBoard(data)
            self.boards.append(b)
            addresses.append('s%d=%s' % (i, b.listen(os.path.join(self.tmp, '%s%d.sock' % (tag, i)))))
        out = os.path.join(self.tmp, 'out-' + tag)
        p = subprocess.run([STATION, '--out', out, '--db', db] + addresses, capture_output=True, text=True,
                           timeout=120)
        return out, p

    def test_a_nul_and_a_huge_figure_hold_back_nothing(self):
        # The board beside the dirty one has every row, and the dirty one
        # has its detail as it printed it and its figure as Infinity.
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                url = st.new_db(kind, self.tmp)
                out, p = self.run_line(url, [dirty_console(), st.fixture('good')], kind)
                self.assertEqual((p.returncode, p.stderr), (1, ''), p.stdout)
                self.assertNotIn('set aside', p.stdout)
                self.assertFalse(os.path.exists(os.path.join(out, store.SPILL)))
                db = store.Database(url)
                keys = table(db, 'keys')
                self.assertEqual(sorted((k[1], k[2], k[4]) for k in keys),
                                 sorted([('s0', k, 'fail' if k in ('0',) else 'pass') for k in KEYS]
                                        + [('s1', k, 'pass') for k in KEYS]))
                [d] = [k[5] for k in keys if k[1] == 's0' and k[2] == '0']
                self.assertIn(NUL_DETAIL, store.untext(d))
                self.assertEqual(d.count('\x00'), 0)
                [errors] = [f[6] for f in table(db, 'figures') if f[1] == 's0' and f[5] == 'errors' and f[4] == 'rs485']
                self.assertEqual(errors, float('inf'))
                [run] = table(db, 'runs')
                self.assertEqual(run[6:], (1, 0))   # ended with status 1, nothing set aside
                f = io.StringIO()
                dbcli.export(db, '2000', '2100', 'keys', f)
                [row] = [r for r in csv.reader(io.StringIO(f.getvalue())) if r[3] == 's0' and r[6] == '0']
                self.assertIn(NUL_DETAIL, row[-1])
                f = io.StringIO()
                dbcli.export(db, '2000', '2100', 'figures', f)
                self.assertIn(['rs485', 'errors', 'inf'],
                              [r[7:10] for r in csv.reader(io.StringIO(f.getvalue())) if r[2] == 's0'])
                db.close()

    def test_an_event_refused_is_set_aside_and_imported_later(self):
        # The database refuses key 5's rows (a rule of its own); the other
        # events are written, the run says how many were set aside, and the
        # spill file loads them once the rule is gone, twice the same.
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                url = st.new_db(kind, self.tmp)
                store.Database(url).close()
                if kind == 'sqlite':
                    c = sqlite3.connect(url)
                    c.execute("CREATE TRIGGER no5 BEFORE INSERT ON keys WHEN NEW.key = '5' "
                              "BEGIN SELECT RAISE(ABORT, 'key 5 is refused here'); END")
                    c.commit()
                    c.close()
                else:
                    c = admin(url.rsplit('/', 1)[1])
                    c.cursor().execute("ALTER TABLE keys ADD CONSTRAINT no5 CHECK (key <> '5')")
                    c.close()
                out, p = self.run_line(url, [st.fixture('good'), st.fixture('good')], 'aside-' + kind)
                self.assertEqual((p.returncode, p.stderr), (0, ''), p.stdout)
                said = [line for line in p.stdout.splitlines() if 'set aside' in line]
                spill = os.path.join(out, store.SPILL)
                self.assertEqual(len(said), 3, p.stdout)
                for slot, line in zip(('s0', 's1'), sorted(said[:2])):
                    self.assertRegex(line, r'^station: results database .*: key 5 of slot %s set aside, the '
                                           r'database refuses it: .*(no5|key 5 is refused here).* \(kept in %s\)$'
                                     % (slot, re.escape(spill)))
                want = 'results database: 2 event(s) set aside, the database refuses them; kept in %s' % spill
                self.assertEqual(said[2], want)
                [summary] = [f for f in os.listdir(out) if f.startswith('summary.')]
                with open(os.path.join(out, summary), encoding='utf-8') as f:
                    self.assertTrue(f.read().endswith('\n' + want + '\n'))
                with open(spill, encoding='utf-8') as f:
                    lines = [json.loads(line) for line in f]
                self.assertEqual([(e['type'], e.get('key'), bool(e.get('set_aside'))) for e in lines],
                                 [('run', None, False), ('key_end', '5', True), ('key_end', '5', True)])
                db = store.Database(url)
                self.assertEqual(sorted((k[1], k[2]) for k in table(db, 'keys')),
                                 sorted((s, k) for s in ('s0', 's1') for k in KEYS if k != '5'))
                self.assertEqual([r[6:] for r in table(db, 'runs')], [(0, 2)])
                self.assertEqual([b[10:] for b in table(db, 'boards')], [('complete', 1, 1)] * 2)

                # Still refused: named with the file's line, status 1, nothing else changed.
                before = everything(db)
                imp = subprocess.run([STATION, 'import', spill, '--db', url], capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(imp.returncode, 1, imp.stderr)
                self.assertRegex(imp.stderr, r'^station import: %s:2: key 5 of slot s\d: the database refuses it: '
                                             % re.escape(spill))
                self.assertTrue(imp.stderr.endswith('; 2 refused (kept in the file)\n'), imp.stderr)
                self.assertEqual(everything(db), before)
                if kind == 'sqlite':
                    db.query('DROP TRIGGER no5')
                else:
                    with db.tx() as cur:
                        cur.execute('ALTER TABLE keys DROP CONSTRAINT no5')
                for again in (1, 2):
                    imp = subprocess.run([STATION, 'import', spill, '--db', url], capture_output=True, text=True,
                                         timeout=60)
                    self.assertEqual((imp.returncode, imp.stderr),
                                     (0, 'station import: 3 event(s) of %s in %s\n' % (spill, store.URL(url))))
                    got = everything(db)
                    if again == 1:
                        first = got
                    self.assertEqual(got, first)
                self.assertEqual(sorted((k[1], k[2]) for k in got['keys']),
                                 sorted((s, k) for s in ('s0', 's1') for k in KEYS))
                self.assertEqual([r[6:] for r in got['runs']], [(0, 0)])
                self.assertEqual(got['boards'], before['boards'])
                self.assertGreater(len(got['parts']), len(before['parts']))
                db.close()

    def test_a_server_gone_at_the_end_and_the_spill_file_imported(self):
        # The server stops taking connections before the run ends: the
        # results wait, go to the spill file at the end, and its import
        # leaves the run finished, as if the server had stayed.
        url = st.new_db('postgresql', self.tmp)
        name = url.rsplit('/', 1)[1]
        said = []
        s = store.open_url(url, said.append)
        evs = st.shift_events('R1')
        evs[0]['out'] = self.tmp
        for e in evs[:3]:
            s(e)
        c = admin()
        cur = c.cursor()
        st.PG.cut_off(name, cur)
        for e in evs[3:]:
            s(e)
        self.assertEqual((s.pending, s.set_aside), ([], []))
        spill = os.path.join(self.tmp, store.SPILL)
        self.assertEqual(said[-1], 'station: results database %s: 6 event(s) not written, kept in %s (station '
                                   'import %s --db URL, once the database is back)' % (s.url, spill, spill))
        cur.execute('ALTER DATABASE "%s" ALLOW_CONNECTIONS true' % name)
        c.close()
        imp = subprocess.run([STATION, 'import', spill, '--db', url], capture_output=True, text=True, timeout=60)
        self.assertEqual((imp.returncode, imp.stderr),
                         (0, 'station import: 7 event(s) of %s in %s\n' % (spill, s.url)))
        got = everything(store.Database(url))
        whole = st.new_db('postgresql', self.tmp)
        w = store.open_url(whole)
        for e in st.shift_events('R1'):
            w(dict(e, out=self.tmp) if e['type'] == 'run' else e)
        self.assertEqual(got, everything(store.Database(whole)))
        self.assertEqual(got['runs'][0][5:], ('2026-01-01T00:00:43.000Z', 1, 0))

    def test_urls_that_are_no_database_are_refused(self):
        # One line, the password hidden, no file made in the folder the
        # station runs in, no board touched; the same for the commands.
        cases = [
            ('postgresq://u:Secret1@h/db', 'postgresq://u:***@h/db: not a database URL the station knows'),
            ('postgresql:/db', 'postgresql:/db: not a database URL: postgresql://'),
            ('mysql://u:Secret1@h/db', 'mysql://u:***@h/db: not a database URL the station knows'),
            ('postgresql:u:Secret1@h', 'postgresql:u:***@h: not a database URL: postgresql://'),
            ('sqlite://u:Secret1@h/db', 'sqlite://u:***@h/db: an SQLite database is a file'),
            ('postgresql://u:Sec#ret1@h/db', 'postgresql://u:***@h/db: a "#", "/" or "?" in the password is '
                                            'percent-encoded in a URL (%23, %2F, %3F)'),
            ('postgresql://u:Sec/ret1@h/db', 'postgresql://u:***@h/db: a "#", "/" or "?" in the password is '
                                            'percent-encoded'),
        ]
        cwd = os.path.join(self.tmp, 'cwd')
        os.mkdir(cwd)
        b = FakeBoard(st.fixture('good'))
        self.boards.append(b)
        address = b.listen(os.path.join(self.tmp, 'u.sock'))
        for url, message in cases:
            for cmd in (['--out', 'o', 'cam=' + address], ['history', 'X'],
                        ['export', '--from', '2026-01-01', '--to', '2026-01-02']):
                with self.subTest(url=url, cmd=cmd[0]):
                    p = subprocess.run([STATION, '--db', url] + cmd if cmd[0] == '--out' else
                                       [STATION] + cmd + ['--db', url], capture_output=True, text=True,
                                       timeout=60, cwd=cwd)
                    self.assertEqual((p.returncode, p.stdout), (2, ''))
                    [line] = p.stderr.splitlines()
                    self.assertNotIn('Secret1', line)
                    self.assertNotIn('ret1', line)
                    if message:
                        self.assertIn(message, line)
                    self.assertRegex(line, r'^station( history| export)?: ')
                    # (the run's report folder is made first, and left empty)
                    self.assertEqual([f for _, _, fs in os.walk(cwd) for f in fs], [])
        self.assertEqual(bytes(b.received), b'')

    def test_urls_that_work(self):
        # A scheme in any case, a percent-encoded password with '#', '/'
        # and '@', and file paths with ':' where no scheme can be.
        c = admin()
        pw = 'p#w/d@x%'
        c.cursor().execute("CREATE ROLE odd LOGIN PASSWORD '%s'" % pw)
        c.cursor().execute('CREATE DATABASE odd OWNER odd')
        c.close()
        sock = st.PG.socket.replace('/', '%2F')
        cwd = os.path.join(self.tmp, 'cwd')
        os.makedirs(os.path.join(cwd, 'sub'))
        absolute = os.path.join(cwd, 'abs:1.db')
        cases = [
            ('Postgresql://odd:p%23w%2Fd%40x%25@' + sock + '/odd', 'postgresql'),
            ('POSTGRES://odd:p%23w%2Fd%40x%25@' + sock + '/odd', 'postgresql'),
            ('./a:b.db', 'sqlite'), ('a:b.db', 'sqlite'), ('sub/c:d.db', 'sqlite'), (absolute, 'sqlite'),
            ('SQLite:e.db', 'sqlite'),
        ]
        for url, kind in cases:
            with self.subTest(url):
                u = store.URL(url)
                self.assertEqual(u.kind, kind)
                if kind == 'sqlite':
                    path = os.path.join(cwd, u.path)
                    store.Database(path).close()
                p = subprocess.run([STATION, 'history', 'CAM-X', '--db', url], capture_output=True, text=True,
                                   timeout=60, cwd=cwd)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertRegex(p.stderr, r'^station history: no results of unit CAM-X in %s:'
                                 % {'sqlite': 'sqlite', 'postgresql': 'postgres(ql)?'}[kind])
                self.assertNotIn('p#w', p.stderr)
        self.assertEqual(sorted(os.listdir(cwd)), sorted(['a:b.db', 'abs:1.db', 'e.db', 'sub']))


def shift_db(tmp, events):
    url = os.path.join(tmp, 'r.db')
    s = store.open_url(url)
    for e in events:
        s(e)
    assert not s.pending and not s.set_aside
    return url


def one_board(unit, details, parts, t=0, slot='a', run='R1', seconds=2.0):
    return [
        st.ev('run', t, run=run, station='line1', operator=None, out='/r',
              boards=[{'slot': slot, 'address': 'unix:/a', 'type': 'bullet', 'keys': ['0']}]),
        st.ev('board', t + 1, slot=slot, state='shell', unit=unit, identity={'serial': 'S1'}, status=''),
        dict(st.key_end(t + 10, slot, '0', 'fail', parts, details=details), seconds=seconds),
        st.ev('board_end', t + 11, slot=slot, status='complete', passed=False, first_pass=False),
        st.ev('run_end', t + 12, run=run, status=1),
    ]


class Reading(unittest.TestCase):
    """history, export and the shift report over a database."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def station(self, *args, env=None):
        return subprocess.run([STATION] + list(args), capture_output=True, text=True, timeout=120, env=env)

    def test_each_failing_detail_once(self):
        url = shift_db(self.tmp, one_board('CAM-1', ['SD card: write 1.5 < min 2'], [
            st.part('sd', 'fail', ['write 1.5 < min 2'], {'write_mib_s': 1.5})]))
        p = self.station('history', 'CAM-1', '--db', url)
        self.assertEqual(p.stdout.splitlines()[-2:], ['    key 0  fail  2.0 s', '        SD card: write 1.5 < min 2'])
        p = self.station('export', '--from', '2026-01-01', '--to', '2026-01-02', '--db', url)
        self.assertEqual(list(csv.reader(io.StringIO(p.stdout)))[1][-1], 'SD card: write 1.5 < min 2')
        out = os.path.join(self.tmp, 'shift.html')
        p = self.station('report', '--from', '2026-01-01T00:00Z', '--to', '2026-01-02T00:00Z', '--out', out,
                         '--db', url)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, encoding='utf-8') as f:
            text = f.read()
        self.assertEqual(text.count('write 1.5 &lt; min 2'), 1)

    def test_the_report_in_one_time_zone(self):
        # A window given in local time (here UTC+8) is shown in UTC, as are
        # the tables' times; the board at its first instant is in it.
        url = shift_db(self.tmp, one_board('CAM-1', ['x'], [st.part('sd', 'fail', ['x'])]))
        out = os.path.join(self.tmp, 'shift.html')
        p = self.station('report', '--from', '2026-01-01T08:00', '--to', '2026-01-01T09:00', '--out', out,
                         '--db', url, env=dict(os.environ, TZ='Asia/Shanghai'))
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, encoding='utf-8') as f:
            text = f.read()
        self.assertIn('<title>Shift report 2026-01-01 00:00:00 to 2026-01-01 01:00:00 UTC</title>', text)
        self.assertIn('<p>1 board(s) started from 2026-01-01 00:00:00 to 2026-01-01 01:00:00 (given as '
                      '2026-01-01T08:00 to 2026-01-01T09:00); every time in UTC; made ', text)
        self.assertIn('<td>2026-01-01 00:00:00</td>', text)

    def test_export_rounds(self):
        advance = 600.1020561619999
        url = shift_db(self.tmp, one_board('CAM-1', ['RTC: slow'], [
            st.part('rtc', 'fail', ['slow'], {'advance_s': advance, 'readings_n': 5, 'huge': HUGE},
                    {'advance_s': {'min': 1 / 3, 'max': 6}})], seconds=advance))
        rows = {}
        for t in ('keys', 'figures'):
            p = self.station('export', '--from', '2026-01-01', '--to', '2026-01-02', '--table', t, '--db', url)
            self.assertEqual(p.returncode, 0, p.stderr)
            rows[t] = list(csv.reader(io.StringIO(p.stdout)))
        self.assertEqual(rows['keys'][1][12], '600.102')
        self.assertEqual([r[7:] for r in rows['figures'][1:]], [
            ['rtc', 'advance_s', '600.102', '0.333333', '6.0'], ['rtc', 'huge', 'inf', '', ''],
            ['rtc', 'readings_n', '5.0', '', '']])

    def test_chart_texts_are_literal(self):
        events = []
        for i, unit in enumerate(('SL$\\notacommand$', 'SL$x^2$', 'SL$')):
            events += one_board(unit, ['SD card: slow $\\alpha$'], [
                st.part('sd', 'fail', ['slow $\\alpha$'], {'write_mib_s': 1.5, 'read_mib_s': 3},
                        {'write_mib_s': {'min': 2}})], t=100 * i, slot='s%d' % i, run='R%d' % i)
        url = shift_db(self.tmp, events)
        out = os.path.join(self.tmp, 'shift.html')
        png = os.path.join(self.tmp, 'shift.png')
        p = self.station('report', '--from', '2026-01-01T00:00Z', '--to', '2026-01-02T00:00Z', '--out', out,
                         '--png', png, '--db', url)
        self.assertEqual((p.returncode, p.stderr), (0, 'station report: 3 board(s) in %s\n' % out))
        with open(out, encoding='utf-8') as f:
            text = f.read()
        svgs = re.findall(r'<svg.*?</svg>', text, re.S)
        self.assertEqual(len(svgs), 3)
        # The SD chart's board names, each as one text, as given.
        for unit in ('SL$\\notacommand$', 'SL$x^2$', 'SL$'):
            self.assertIn('>%s</text>' % unit, svgs[0])
        with open(png, 'rb') as f:
            self.assertTrue(f.read().startswith(b'\x89PNG'))

    def test_files_written_whole_or_not_at_all(self):
        path = os.path.join(self.tmp, 'shift.html')
        with open(path, 'w') as f:
            f.write('the last report\n')

        def half(f):
            f.write('<!DOCTYPE html>')
            raise RuntimeError('drawing failed')
        with self.assertRaises(RuntimeError):
            dbcli.write_file(path, half)
        with open(path) as f:
            self.assertEqual(f.read(), 'the last report\n')
        self.assertEqual(os.listdir(self.tmp), ['shift.html'])
        dbcli.write_file(os.path.join(self.tmp, 'new.csv'), lambda f: f.write('a\n'))
        self.assertEqual(oct(os.stat(os.path.join(self.tmp, 'new.csv')).st_mode & 0o777),
                         oct(0o666 & ~current_umask()))

    def test_operator_mistakes(self):
        url = shift_db(self.tmp, one_board('CAM-1', ['x'], [st.part('sd', 'fail', ['x'])]))
        spill = os.path.join(self.tmp, 'bad.jsonl')
        with open(spill, 'w') as f:
            f.write(json.dumps(st.ev('run', 0, run='R9', station='x', boards=[])) + '\n{"type": "key_end"\n')
        spill2 = os.path.join(self.tmp, 'bad2.jsonl')
        with open(spill2, 'w') as f:
            f.write('{"type": "board_end", "run": "R9", "t": 1}\n')
        r = ['--from', '2026-01-01', '--to', '2026-01-02']
        none = os.path.join(self.tmp, 'none')
        cases = [
            (['report'] + r + ['--out', os.path.join(none, 's.html')],
             'station report: --out %s/s.html: no folder %s' % (none, none)),
            (['report'] + r + ['--out', os.path.join(self.tmp, 's.html'), '--pdf', os.path.join(none, 's.pdf')],
             'station report: --pdf %s/s.pdf: no folder %s' % (none, none)),
            (['report'] + r + ['--out', self.tmp], 'station report: --out %s: a folder, not a file' % self.tmp),
            (['report'] + r + ['--out', os.path.join(self.tmp, 's.html'), '--png', os.path.join(self.tmp, 's.xyz')],
             None),
            (['export'] + r + [os.path.join(none, 'x.csv')],
             'station export: export %s/x.csv: no folder %s' % (none, none)),
            (['export'] + r + ['--table', 'nosuch'], None),
            (['export', '--from', '2026-01-02', '--to', '2026-01-01'],
             'station export: --from 2026-01-02 is after --to 2026-01-01'),
            (['yield', '--from', '2026-13-01', '--to', '2026-01-01'],
             "station yield: not a date or time (2026-01-02 or 2026-01-02T06:00): '2026-13-01'"),
            (['report', '--from', '2026-01-03', '--to', '2026-01-01', '--out', os.path.join(self.tmp, 's.html')],
             'station report: --from 2026-01-03 is after --to 2026-01-01'),
            (['history'], None),
            (['import', os.path.join(self.tmp, 'nosuch.jsonl')],
             'station import: %s/nosuch.jsonl: No such file or directory' % self.tmp),
            (['import', spill], 'station import: %s:2: not an event of the station (Expecting' % spill),
            (['import', spill2], 'station import: %s:1: not an event of the station' % spill2),
            (['import', self.tmp], 'station import: %s: Is a directory' % self.tmp),
        ]
        for args, line in cases:
            with self.subTest(args):
                before = st.rows(store.Database(url), 'keys')
                p = self.station(*args, '--db', url)
                self.assertEqual((p.returncode, p.stdout), (2, ''))
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertRegex(p.stderr, r'^station \w+: ')
                if line:
                    self.assertTrue(p.stderr.startswith(line), p.stderr)
                self.assertFalse([f for f in os.listdir(self.tmp) if f.endswith(('.html', '.csv', '.pdf', '.part'))])
                self.assertEqual(st.rows(store.Database(url), 'keys'), before)

    def test_without_the_optional_modules(self):
        # As on a machine without python3-psycopg2 or python3-matplotlib.
        fake = os.path.join(self.tmp, 'fake')
        for mod in ('psycopg2', 'matplotlib'):
            os.makedirs(os.path.join(fake, mod))
            with open(os.path.join(fake, mod, '__init__.py'), 'w') as f:
                f.write('raise ImportError("No module named %r")\n' % mod)
        env = dict(os.environ, PYTHONPATH=fake)
        url = shift_db(self.tmp, one_board('CAM-1', ['x'], [st.part('sd', 'fail', ['x'])]))
        pg = 'postgresql://station:Secret1@%2Frun%2Fnone/results'
        shown = 'postgresql://station:***@%2Frun%2Fnone/results'
        need = ': a postgresql:// database needs the package python3-psycopg2\n'
        out = os.path.join(self.tmp, 's.html')
        cases = [
            (['history', 'CAM-1', '--db', pg], 'station history: ' + shown + need),
            (['yield', '--from', '2026-01-01', '--to', '2026-01-02', '--db', pg], 'station yield: ' + shown + need),
            (['import', '--db', pg, os.devnull], 'station import: ' + shown + need),
            (['--db', pg, '--out', os.path.join(self.tmp, 'o'), 'cam=unix:/nonexistent'],
             'station: results database ' + shown + need),
            (['report', '--from', '2026-01-01', '--to', '2026-01-02', '--out', out, '--db', url],
             "station report: needs the package python3-matplotlib (No module named 'matplotlib')\n"),
        ]
        for args, err in cases:
            with self.subTest(args[0]):
                p = self.station(*args, env=env)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (2, '', err))
        self.assertFalse(os.path.exists(out))


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m


if __name__ == '__main__':
    unittest.main()
