#!/usr/bin/python3
"""The read side of the results database (history, yield, export, the
shift report): as many statements for a line of many boards as for a few
(counted by SQLite's own trace of the station's program), a board's
control bytes kept from the operator's terminal, and its modules layered
one way down."""
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from where import STATION, imports  # noqa: E402  (and stationlib on the path)

try:
    import matplotlib  # noqa: F401
except ImportError:
    raise SystemExit('queries_test: needs the package python3-matplotlib')
import store_test as st  # noqa: E402  (its events and private server)
from stationlib import store  # noqa: E402

# The station's program with each SQLite connection's statements counted
# (sqlite3's trace callback), the count written to $STATEMENTS at exit.
COUNTED = r'''
import atexit, os, runpy, sqlite3, sys
n = [0]
connect = sqlite3.connect
def counted(*a, **k):
    c = connect(*a, **k)
    c.set_trace_callback(lambda sql: n.__setitem__(0, n[0] + 1))
    return c
sqlite3.connect = counted
def written():
    with open(os.environ['STATEMENTS'], 'w') as f:
        f.write('%d\n' % n[0])
atexit.register(written)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name='__main__')
'''


def setUpModule():
    st.setUpModule()


def tearDownModule():
    st.tearDownModule()


def line_of(n):
    """One unit tested n times, in n runs of two boards: every key with
    failing parts that have details (and no details of its own), a retried
    key, figures with limits."""
    events = []
    for i in range(n):
        t, run = 100 * i, 'R%d' % i
        events += [
            st.ev('run', t, run=run, station='line1', operator='lin', out='/r',
                  boards=[{'slot': s, 'address': 'unix:/' + s, 'type': 'bullet', 'keys': ['0', '2', '5']}
                          for s in ('a', 'b')]),
            st.ev('board', t + 1, slot='a', state='shell', unit='CAM-1', identity={'serial': 'S1'}, status=''),
            st.ev('board', t + 1, slot='b', state='shell', unit='CAM-%d' % (i + 2), identity={'serial': 'S'},
                  status=''),
        ]
        for s in ('a', 'b'):
            events += [
                st.key_end(t + 10, s, '0', 'fail', [
                    st.part('sd', 'fail', ['write 1.5 < min 2'], {'write_mib_s': 1.5, 'read_mib_s': 20},
                            {'write_mib_s': {'min': 2}}),
                    st.part('rtc', 'fail', ['advance 9 > max 6'], {'advance_s': 9}, {'advance_s': {'max': 6}})]),
                st.key_end(t + 20, s, '2', 'fail', [st.part('alarm1', 'fail', ['input read 1'])]),
                st.key_end(t + 30, s, '2', 'pass', [st.part('alarm1')], attempt=2),
                ev_end(t + 40, s),
            ]
        events.append(st.ev('run_end', t + 50, run=run, status=1))
    return events


def ev_end(t, slot):
    # Key 5 never ran: a row of its own, details from the board's status.
    return st.ev('board_end', t, slot=slot, status='rebooted', passed=False, first_pass=False)


def sqlite_db(tmp, events):
    url = os.path.join(tmp, 'line%d.db' % len(os.listdir(tmp)))
    s = store.open_url(url)
    for e in events:
        s(e)
    assert not s.pending and not s.set_aside
    s.close()
    return url


class Statements(unittest.TestCase):
    """No query per row: each command reads a line of many boards in as
    many statements as a line of one."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def counted(self, url, args):
        count = os.path.join(self.tmp, 'statements')
        p = subprocess.run([sys.executable, '-c', COUNTED, STATION] + args + ['--db', url], capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, STATEMENTS=count))
        with open(count) as f:
            n = int(f.read())
        os.unlink(count)
        return p, n

    def test_as_many_statements_for_many_boards_as_for_one(self):
        dbs = {n: sqlite_db(self.tmp, line_of(n)) for n in (1, 3, 25)}
        r = ['--from', '2026-01-01', '--to', '2026-01-02']
        html = os.path.join(self.tmp, 'shift.html')
        commands = [['history', 'CAM-1'], ['yield'] + r + ['--by', 'key'], ['yield'] + r + ['--by', 'slot'],
                    ['export'] + r + ['--table', 'keys'], ['export'] + r + ['--table', 'figures'],
                    ['export'] + r + ['--table', 'boards'], ['report'] + r + ['--out', html]]
        for args in commands:
            with self.subTest(' '.join(a for a in args if a not in r and a != html)):
                counts = {}
                for n, url in dbs.items():
                    p, counts[n] = self.counted(url, args)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(p.stderr, 'station report: %d board(s) in %s\n' % (2 * n, html)
                                     if args[0] == 'report' else '')
                    if args[0] == 'history':
                        self.assertTrue(p.stdout.startswith('unit CAM-1: %d result(s)\n' % n), p.stdout)
                        self.assertEqual(p.stdout.count('        input read 1\n'), n)
                    if args[-1] == 'keys':
                        self.assertEqual(len(list(csv.reader(io.StringIO(p.stdout)))), 1 + n * 2 * 4)
                self.assertEqual(counts[1], counts[3], counts)
                self.assertEqual(counts[1], counts[25], counts)


# A board's text with every kind of control byte a terminal acts on: NUL,
# BEL, a colour and a window title (ESC), CR, DEL, the C1 CSI, TAB; a
# backslash escape's look-alike, and text that is not ASCII.
NASTY = 'bad\x00card \\x41 bel\x07 \x1b[31mred\x1b[0m \x1b]0;owned\x07 cr\rX del\x7f \x9b2J tab\tend 获取'
NASTY_SHOWN = ('bad\\x00card \\x41 bel\\x07 \\x1b[31mred\\x1b[0m \\x1b]0;owned\\x07 cr\\x0dX del\\x7f \\x9b2J '
               'tab\\x09end 获取')


def nasty_board():
    return [
        st.ev('run', 0, run='R1', station='line1', operator=None, out='/r',
              boards=[{'slot': 'a', 'address': 'unix:/a', 'type': 'bullet', 'keys': ['0', '2']}]),
        st.ev('board', 1, slot='a', state='shell', unit='CAM-1', identity={'mac': 'm\x1b[2J', 'serial': 'S\x00\x07'},
              status=''),
        st.key_end(10, 'a', '0', 'fail', [st.part('sd', 'fail', [NASTY, 'line two\x1b[K']),
                                          st.part('rtc', 'fail', ['slow\r\n'])]),
        st.key_end(20, 'a', '2', 'fail', [st.part('alarm1', 'fail', ['x'])], details=['own\x07', 'two']),
        st.ev('board_end', 41, slot='a', status='rebooted\x1b[H\x00', passed=False, first_pass=False),
        st.ev('run_end', 43, run='R1', status=1),
    ]


HISTORY = '''unit CAM-1: 1 result(s)
2026-01-01T00:00:00.000Z  line1 slot a  type bullet  run R1  failed: rebooted\\x1b[H\\x00
    identity: mac=m\\x1b[2J, serial=S\\x00\\x07
    key 0  fail  2.0 s
        slow\\x0d
        %s
        %s
        line two\\x1b[K
    key 2  fail  2.0 s
        own\\x07
        two
''' % ('', NASTY_SHOWN)


class ControlBytes(unittest.TestCase):
    """What a board printed reaches the operator's terminal as text, never
    as a control sequence; the export keeps it as stored."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_history_escapes_and_export_keeps(self):
        for kind in ('sqlite', 'postgresql'):
            with self.subTest(kind):
                url = st.new_db(kind, self.tmp)
                s = store.open_url(url)
                for e in nasty_board():
                    s(e)
                self.assertEqual((s.pending, s.set_aside), ([], []))
                s.close()
                p = subprocess.run([STATION, 'history', 'CAM-1', '--db', url], capture_output=True, timeout=60)
                self.assertEqual((p.returncode, p.stderr), (0, b''))
                self.assertEqual(p.stdout, HISTORY.encode('utf-8'))
                text = p.stdout.decode('utf-8')
                self.assertEqual([c for c in text if c != '\n' and (c < ' ' or '\x7f' <= c <= '\x9f')], [])
                # A terminal that is not UTF-8 gets what it cannot show escaped too.
                p = subprocess.run([STATION, 'history', 'CAM-1', '--db', url], capture_output=True, timeout=60,
                                   env=dict(os.environ, PYTHONIOENCODING='ascii'))
                self.assertEqual((p.returncode, p.stderr), (0, b''))
                self.assertEqual(p.stdout, HISTORY.replace('获取', '\\u83b7\\u53d6').encode('ascii'))
                p = subprocess.run([STATION, 'export', '--from', '2026-01-01', '--to', '2026-01-02', '--db', url],
                                   capture_output=True, timeout=60)
                self.assertEqual((p.returncode, p.stderr), (0, b''))
                rows = list(csv.reader(io.StringIO(p.stdout.decode('utf-8'), newline='')))
                self.assertEqual([r[-1] for r in rows[1:]], [
                    '\n'.join(['slow\r\n', NASTY, 'line two\x1b[K']), 'own\x07\ntwo'])
                p = subprocess.run([STATION, 'export', '--from', '2026-01-01', '--to', '2026-01-02', '--table',
                                    'boards', '--db', url], capture_output=True, timeout=60)
                [row] = list(csv.reader(io.StringIO(p.stdout.decode('utf-8'), newline='')))[1:]
                self.assertEqual(row[10], 'rebooted\x1b[H\x00')


class Layers(unittest.TestCase):
    """The read side one way down: dbcli (the command line) -> shift (the
    drawing) -> queries (every read) -> store; nothing imports back up. The
    table of parts and verdicts (texts) is below them all: they take its names."""

    def imports(self, name):
        return imports(name)

    def test_one_way_down(self):
        self.assertEqual(self.imports('queries'), {'store', 'texts'})
        self.assertEqual(self.imports('shift'), {'queries', 'texts'})
        self.assertEqual(self.imports('texts'), {'catalogue'})
        self.assertEqual(self.imports('dbcli'), {'queries', 'shift', 'store'})
        self.assertNotIn('queries', self.imports('store'))


if __name__ == '__main__':
    unittest.main()
