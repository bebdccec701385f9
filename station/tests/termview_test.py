#!/usr/bin/python3
"""The station's view of the line in its own terminal: the program on a
pseudo-terminal (its screen rendered by pyte from the bytes it writes, read
after each event the played-back boards are let through), on a pipe, and
the table itself for lines taller or wider than the terminal."""
import os
import re
import sys
import threading
import unittest

from where import HERE, STATION, Line, fixture  # noqa: E402  (and stationlib on the path)

try:
    import pexpect  # noqa: E402
    import pyte  # noqa: E402
except ImportError as e:
    sys.exit('termview_test.py: needs %s (scripts/setup host)'
             % {'pexpect': 'python3-pexpect', 'pyte': 'python3-pyte'}.get(e.name, e.name))

from fakeboard import FakeBoard, PROMPT  # noqa: E402
from stationlib import termview  # noqa: E402

FAKEBOARD = os.path.join(HERE, 'fakeboard.py')
KEYS = ['0', '2', '5', 'b', 'c', 'n']
# What a board might print that a terminal would obey: a reset, a title,
# a bell, a backspace, a bidi override.
EVIL = b'\x1bc\x1b]2;owned\x07 x\x08\r\n'



class Gated(FakeBoard):
    """A played-back board whose key answers (and power on) each wait for
    the test's go: the test reads the screen while the station waits."""

    def __init__(self, name, gated=(), evil=None, **kw):
        super().__init__(fixture(name), **kw)
        self.piece_key = {v: k for k, v in self.keys.items()}
        self.gated = set(gated)
        self.evil = evil
        self.go = {k: threading.Semaphore(0) for k in KEYS + ['q']}
        self.power_go = threading.Semaphore(0)
        self.left = threading.Event()       # q answered: every key done

    def send(self, conn, data):
        k = self.piece_key.get(data) or ('q' if data.startswith(b'q\r\n') else None)
        if k in self.gated:
            self.go[k].acquire()
        if k is not None and k == self.evil:
            data = data[:-len(PROMPT)] + EVIL + PROMPT
        try:
            super().send(conn, data)
        except OSError:
            pass    # the station has gone: a board let through at the test's end
        if k == 'q':
            self.left.set()

    def power(self, action):
        if action == 'on':
            self.power_go.acquire()
        super().power(action)

    def let_all(self):
        self.gated = set()
        for s in list(self.go.values()) + [self.power_go]:
            s.release(100)

    def close(self):
        self.let_all()
        super().close()


class Screen(pyte.Screen):
    """pyte's screen with the terminal's own second screen (mode 1049),
    which the view draws on and leaves."""

    saved = None

    def set_mode(self, *modes, **kw):
        if kw.get('private') and 1049 in modes:
            self.saved = (list(self.display), self.cursor.x, self.cursor.y)
            self.erase_in_display(2)
            modes = [m for m in modes if m != 1049]
        super().set_mode(*modes, **kw)

    def reset_mode(self, *modes, **kw):
        if kw.get('private') and 1049 in modes and self.saved:
            lines, x, y = self.saved
            self.saved = None
            self.erase_in_display(2)
            for i, l in enumerate(lines):
                if l.strip():
                    self.cursor_position(i + 1, 1)
                    self.draw(l.rstrip())
            self.cursor_position(y + 1, x + 1)
            modes = [m for m in modes if m != 1049]
        super().reset_mode(*modes, **kw)


class Pty:
    """The station on a pseudo-terminal of rows x cols."""

    def __init__(self, args, rows=24, cols=120):
        self.screen = Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = bytearray()
        self.eof = False
        env = dict(os.environ, TERM='xterm')
        self.child = pexpect.spawn(STATION, list(args), dimensions=(rows, cols), env=env)

    def pump(self, timeout):
        try:
            data = self.child.read_nonblocking(65536, timeout)
        except pexpect.TIMEOUT:
            return
        except pexpect.EOF:
            self.eof = True
            return
        self.raw += data
        self.stream.feed(data)

    def until(self, what, pred, timeout=30):
        """Reads until the screen shows what pred looks for."""
        import time
        deadline = time.monotonic() + timeout
        while not pred(self.screen.display):
            if self.eof or time.monotonic() > deadline:
                raise AssertionError('the screen never showed %s; it shows:\n%s'
                                     % (what, '\n'.join(l.rstrip() for l in self.screen.display)))
            self.pump(0.1)

    def row(self, slot):
        for l in self.screen.display:
            if l.split()[:1] == [slot] and ' bullet ' in l:
                return l.rstrip()
        return None

    def resize(self, rows, cols):
        self.screen.resize(rows, cols)
        self.child.setwinsize(rows, cols)

    def wait(self):
        while not self.eof:
            self.pump(1)
        self.child.close()
        return self.child.exitstatus


def keep(name, display):
    """The screen as text, in $STATION_ARTIFACTS when set (README's picture)."""
    folder = os.environ.get('STATION_ARTIFACTS')
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), 'w', encoding='utf-8') as f:
            f.write('\n'.join(l.rstrip() for l in display).rstrip() + '\n')


def shows(row_of, slot, text):
    return lambda _: text in (row_of(slot) or '')


class Station(Line, unittest.TestCase):
    LIMIT = 60

    def board(self, slot, name, faults=None, power=False, **kw):
        b = Gated(name, faults=faults, identity={'serial': 'U-' + slot, 'mac': 'aa:%s' % slot}, **kw)
        self.boards.append(b)
        if power:
            b.listen_power(os.path.join(self.tmp.name, slot + '.power'))
        return b, '%s=%s' % (slot, b.listen(os.path.join(self.tmp.name, slot + '.sock')))

    def line_of_four(self, gated=()):
        """good (with a line that would command a terminal in key n),
        pins and full as recorded, hung: key 2 never answers."""
        good, g = self.board('good', 'good', gated=gated, evil='n')
        pins, p = self.board('pins', 'faulty_pins', gated=gated)
        full, f = self.board('full', 'full_card', gated=gated)
        hung, h = self.board('hung', 'good', {'2': 'silent'}, power=True, gated=gated)
        args = ['--conf', self.conf, '--out', self.out, '--limit', '2=3',
                '--power', '/usr/bin/python3 %s %s' % (FAKEBOARD, self.tmp.name), g, p, f, h]
        return (good, pins, full, hung), args

    def test_a_line_of_four_boards_on_a_terminal(self):
        boards, args = self.line_of_four(gated=KEYS + ['q'])
        good, pins, full, hung = boards
        t = Pty(args)
        want = {'good': '++++++', 'pins': 'FFFF++', 'full': 'F+++++', 'hung': '+'}
        slots = list(want)

        def marks(slot, upto):
            return ' '.join(k + want[slot][i] for i, k in enumerate(KEYS[:upto + 1]))

        # Key 0 under way on every board, then its verdicts.
        for s in slots:
            t.until('%s in key 0' % s, shows(t.row, s, 'key 0 try 1'))
        self.assertRegex(t.row('hung'), r'^hung +U-hung +bullet +key 0 try 1  \d+ s of 1m 00s +0\.$')
        self.assertRegex(t.screen.display[0], r'^station: at most \dm \d\ds left; keys 0 of 24 judged, 0 failed; '
                                              r'4 boards: 4 in a key, 0 ended +$')
        for b in boards:
            b.go['0'].release()
        for s in slots:
            t.until('%s: 0 judged' % s, shows(t.row, s, ' ' + marks(s, 0)))
        # Its failing detail under the table.
        t.until('the failure of pins key 0', lambda d: any(
            l.startswith('pins key 0 fail: alarm pair 1: input read 1 with the output triggered') for l in d))
        # Key 2: the good boards answer at once (not held); the hung board
        # waits its limit, is powered off and on, waits for its shell.
        for b in (good, pins, full):
            b.go['2'].release()
        t.until('hung waiting in key 2', shows(t.row, 'hung', 'key 2 try 1'))
        # Nothing comes from it meanwhile: its seconds go on all the same.
        t.until('hung\'s seconds in key 2', lambda d: re.search(r'key 2 try 1  [12] s of 3 s', t.row('hung') or ''))
        self.assertRegex(t.row('hung'), r'key 2 try 1  \d s of 3 s +0\+ 2\.$')
        t.until('hung powered off and on', lambda d: re.search(
            r'power off and on, waiting for the shell  \d+ s of 5m 00s \(key 2 no answer\) ', t.row('hung') or ''))
        self.assertTrue(t.row('hung').endswith(' 0+ 2N'), t.row('hung'))
        keep('terminal.txt', t.screen.display)
        for s in ('good', 'pins', 'full'):
            t.until('%s in key 5' % s, shows(t.row, s, 'key 5 try 1'))
            self.assertTrue(t.row(s).endswith(marks(s, 1) + ' 5.'), t.row(s))
        hung.power_go.release()
        t.until('hung in key 2 again', shows(t.row, 'hung', 'key 2 try 2'))
        t.until('hung powered off and on again', shows(t.row, 'hung', '5m 00s (key 2 no answer)'))
        self.assertTrue(t.row('hung').endswith(' 0+ 2N*'), t.row('hung'))
        hung.power_go.release()
        want['hung'] = '+N++++'
        # A line taller than the terminal: rows elided, with their count.
        t.resize(6, 70)
        t.until('the rows elided', lambda d: any(
            l.startswith('... 2 more boards not shown (0 passed, 0 ended)') for l in d))
        self.assertTrue(all(len(l.rstrip()) < 70 for l in t.screen.display))
        t.resize(24, 120)
        t.until('every row again', lambda d: all(t.row(s) for s in slots))
        # The keys after it, one after the other on every board.
        for i, k in enumerate(KEYS[2:], 2):
            for s in slots:
                t.until('%s in key %s' % (s, k), shows(t.row, s, 'key %s try 1' % k))
            for b in boards:
                b.go[k].release()
            for s in slots:
                mk = marks(s, i).replace('2N', '2N*') if s == 'hung' else marks(s, i)
                t.until('%s: %s judged' % (s, k), lambda d, s=s, mk=mk: ' %s ' % mk in (t.row(s) or '') + ' ')
        # q held: every verdict on the screen, the boards leaving periphtest.
        for s in slots:
            self.assertRegex(t.row(s), r' leaving periphtest \(q\)  \d+ s +%s$' % re.escape(
                marks(s, 5).replace('2N', '2N*') if s == 'hung' else marks(s, 5)))
        self.assertTrue(t.screen.display[0].startswith('station: at most 0 s left; keys 24 of 24 judged, 6 failed; '
                                                       '4 boards: 0 in a key, 0 ended'))
        for b in boards:
            b.go['q'].release()
        self.assertEqual(t.wait(), 1)
        # The old screen back: the messages, then the summary; no table.
        text = '\n'.join(l.rstrip() for l in t.screen.display).strip()
        self.assertNotIn(termview.LEGEND, text)
        self.assertNotIn('slot  ', text)
        self.assertRegex(text, r'\n1 of 4 boards passed, 1 at the first try\n\(FAIL failed, [^\n]*\n?[^\n]*\)$')
        self.assertIn('hung: key n pass', text)
        self.assertLess(text.index('hung: key n pass'), text.index('\nboard  unit '))
        self.assertIn('good: key n: line not known: \\x1bc\\x1b]2;owned\\x07 x\\x08\n', text)
        # Nothing a board printed commands the terminal; the cursor is back.
        self.assertNotIn(b'\x1bc', t.raw)
        self.assertNotIn(b'\x1b]', t.raw)
        self.assertNotIn(b'\x07', t.raw)
        self.assertNotIn(b'\x08', t.raw)
        self.assertFalse(t.screen.cursor.hidden)
        self.assertTrue(t.raw.endswith(t.raw[t.raw.rindex(termview.LEAVE.encode()):]))
        self.assertEqual(t.raw.count(termview.ENTER.encode()), 1)
        self.assertEqual(t.raw.count(termview.LEAVE.encode()), 1)

    def test_the_same_line_on_a_pipe(self):
        boards, args = self.line_of_four()
        for b in boards:
            b.let_all()
        import subprocess
        p = subprocess.run([STATION] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertNotIn(b'\x1b', p.stdout)
        self.assertNotIn(b'\x07', p.stdout)
        out = p.stdout.decode('utf-8')
        lines = out.splitlines()
        for s in ('good', 'pins', 'full', 'hung'):
            self.assertIn('%s: started on unix:%s/%s.sock, waiting for the shell (at most 5m 00s)'
                          % (s, self.tmp.name, s), lines)
        for line in ('good: ended, passed: complete (6 of 6 keys passed)',
                     'pins: ended, FAILED: complete (2 of 6 keys passed)',
                     'full: ended, FAILED: complete (5 of 6 keys passed)',
                     'hung: ended, FAILED: complete (5 of 6 keys passed)',
                     'hung: key 2: no answer: power off and on',
                     'hung: key 2 (try 2) no answer (3 s)',
                     'pins: key 0 fail (0 s)',
                     'good: key n: line not known: \\x1bc\\x1b]2;owned\\x07 x\\x08'):
            self.assertIn(line, lines)
        # Each board's start before its keys, its end after them.
        for s in ('good', 'pins', 'full', 'hung'):
            mine = [l for l in lines if l.startswith(s + ': ')]
            self.assertTrue(mine[0].startswith(s + ': started'), mine)
            self.assertTrue(mine[-1].startswith(s + ': ended'), mine)
        # --plain on a terminal: the same lines, no control sequence.
        b, a = self.board('late', 'good')
        t = Pty(['--plain', '--conf', self.conf, '--out', self.out, a])
        self.assertEqual(t.wait(), 0)
        self.assertNotIn(b'\x1b', t.raw)
        self.assertIn(b'late: ended, passed: complete (6 of 6 keys passed)\r\n', t.raw)

    def test_a_terminal_that_shows_nothing_meanwhile(self):
        # Ctrl-S: the terminal takes no byte more. The boards go on to
        # their end all the same; the screen catches up after Ctrl-Q.
        a, aa = self.board('a', 'good', gated=['0'])
        b, ba = self.board('b', 'faulty_pins', gated=['0'])
        t = Pty(['--conf', self.conf, '--out', self.out, aa, ba])
        for s in ('a', 'b'):
            t.until('%s in key 0' % s, shows(t.row, s, 'key 0 try 1'))
        t.child.sendcontrol('s')
        for x in (a, b):
            x.go['0'].release()
        for x in (a, b):
            self.assertTrue(x.left.wait(60), 'a board waited for the terminal')
        t.child.sendcontrol('q')
        self.assertEqual(t.wait(), 1)
        self.assertIn('1 of 2 boards passed, 1 at the first try', '\n'.join(t.screen.display))
        self.assertFalse(t.screen.cursor.hidden)

    def test_stopped_by_the_operator_on_a_terminal(self):
        a, aa = self.board('a', 'good', gated=['2'])
        b, ba = self.board('b', 'good', gated=['0'])
        t = Pty(['--conf', self.conf, '--out', self.out, aa, ba])
        t.until('a in key 2', shows(t.row, 'a', 'key 2 try 1'))
        t.until('b in key 0', shows(t.row, 'b', 'key 0 try 1'))
        t.child.sendintr()
        self.assertEqual(t.wait(), 1)
        text = '\n'.join(l.rstrip() for l in t.screen.display).strip()
        self.assertNotIn(termview.LEGEND, text)
        self.assertIn('\nstation: stopped by the operator\n', text)
        self.assertRegex(text, r'\na +U-a +….*  pass   -      -')
        self.assertIn('\n0 of 2 boards passed, 0 at the first try\n', text)
        self.assertFalse(t.screen.cursor.hidden)
        self.assertEqual(t.raw.count(termview.LEAVE.encode()), 1)


def ev(type_, t=1000.0, **kw):
    return dict(kw, type=type_, t=t)


class Table(unittest.TestCase):
    """The frame itself, from events: what fits a terminal of a size."""

    def line(self, n, keys=('0', '2')):
        v = termview.Line({'0': 60, '2': 600, '*': 60}, boot=300)
        v.take(ev('run', boards=[{'slot': 'cam%d' % i, 'address': 'x', 'type': 'bullet',
                                  'keys': list(keys), 'unit': None} for i in range(n)]))
        return v

    def test_what_each_board_shows(self):
        # (events of cam0 after the run, at t=1000, its "now" cell at
        # t=1030, its marks, the time the line has left at most)
        cases = [
            ('booting', [ev('board', slot='cam0', state='connecting')],
             'waiting for the shell  30 s of 10m 00s', '', '20m 30s'),
            ('at its shell', [ev('board', slot='cam0', state='connecting', t=990.0),
                              ev('board', slot='cam0', state='shell')],
             'at the shell: who it is  30 s of 1m 00s', '', '11m 00s'),
            ('identified', [ev('board', slot='cam0', state='connecting'), ev('board', slot='cam0', state='shell'),
                            ev('board', slot='cam0', state='shell', unit='U\x1b[1m')],
             'starting periphtest  30 s of 1m 00s', '', '11m 00s'),
            ('in a key', [ev('board', slot='cam0', state='testing'),
                          ev('key_start', slot='cam0', key='0', attempt=1)],
             'key 0 try 1  30 s of 1m 00s', '0.', '10m 30s'),
            ('a key done', [ev('key_start', slot='cam0', key='0', attempt=1),
                            ev('key_end', slot='cam0', key='0', attempt=1, verdict='fail',
                               details=['sd: \x1b[2Jgone'])],
             'testing', '0F', '10m 00s'),
            ('a power cycle after a key', [
                ev('key_start', slot='cam0', key='2', attempt=1),
                ev('key_end', slot='cam0', key='2', attempt=1, verdict='no answer', details=['x']),
                ev('board', slot='cam0', state='power')],
             'power off and on, waiting for the shell  30 s of 10m 00s (key 2 no answer)', '2N', '20m 30s'),
            ('its second try', [
                ev('key_end', slot='cam0', key='2', attempt=1, verdict='no answer', details=['x']),
                ev('board', slot='cam0', state='power'),
                ev('key_start', slot='cam0', key='2', attempt=2, t=1020.0)],
             'key 2 try 2  10 s of 10m 00s', '2N', '10m 50s'),
            ('ended', [ev('key_end', slot='cam0', key='0', attempt=1, verdict='pass'),
                       ev('key_end', slot='cam0', key='2', attempt=2, verdict='pass'),
                       ev('board', slot='cam0', state='ended'),
                       ev('board_end', slot='cam0', passed=True, status='complete')],
             'PASS', '0+ 2+*', None),
        ]
        for name, events, now, marks, left in cases:
            with self.subTest(name):
                v = self.line(1)
                for e in events:
                    v.take(e)
                b = v.boards['cam0']
                self.assertEqual(v.now(b, 1030.0), now)
                self.assertEqual(v.marks(b), marks)
                head = v.header(1030.0)
                self.assertTrue(head.startswith('station: at most %s left; ' % left if left else 'station: done; '),
                                head)
                # No control byte of a board in the frame.
                frame = '\n'.join(v.screen(100, 20, 1030.0, ['said \x07\x1b]0;t\x07']))
                self.assertIsNone(re.search('[\x00-\x09\x0b-\x1f\x7f-\x9f]', frame), frame)

    def test_a_line_larger_than_the_terminal(self):
        v = self.line(30)
        for i in range(30):
            v.take(ev('board', slot='cam%d' % i, state='testing'))
            v.take(ev('key_start', slot='cam%d' % i, key='0', attempt=1))
        for i in range(0, 30, 3):     # every third passed and ended
            v.take(ev('key_end', slot='cam%d' % i, key='0', attempt=1, verdict='pass'))
            v.take(ev('key_end', slot='cam%d' % i, key='2', attempt=1, verdict='pass'))
            v.take(ev('board_end', slot='cam%d' % i, passed=True, status='complete'))
        v.take(ev('key_end', slot='cam1', key='0', attempt=1, verdict='fail', details=['a'] * 3))
        for rows, cols in ((12, 80), (24, 40), (40, 200), (3, 20)):
            with self.subTest(rows=rows, cols=cols):
                frame = v.screen(cols, rows, 1010.0, ['m1', 'm2'])
                self.assertLessEqual(len(frame), rows)
                self.assertTrue(all(len(l) <= cols for l in frame), frame)
                shown = [l.split()[0] for l in frame[2:] if l.startswith('cam') and ' bullet' in l]
                if rows >= 40:
                    self.assertEqual(len(shown), 30)
                    self.assertIn('cam1 key 0 fail: a; a; a', frame)
                    self.assertEqual(frame[-3:], ['m1', 'm2', termview.LEGEND[:cols]])
                else:
                    # The boards still running come first, in the line's order.
                    room = rows - 3
                    if room > 0:
                        self.assertEqual(shown, ['cam%d' % i for i in range(30) if i % 3][:room - 1])
                        hidden = 30 - (room - 1)
                        self.assertTrue(frame[2 + room - 1].startswith(
                            ('... %d more boards not shown (10 passed, 10 ended)' % hidden)[:cols]), frame)

    def test_wide_characters_keep_the_columns(self):
        self.assertEqual(termview.fit('IR-cut 切换开始', 10), 'IR-cut 切')
        self.assertEqual(termview.fit('切换', 3, pad=True), '切 ')
        self.assertEqual(termview.esc('a\x1b[0m\x07\u202eb\u2028'), 'a\\x1b[0m\\x07\\u202eb\\u2028')


class LineBoot(unittest.TestCase):
    """board/line.py's boards until the station takes the terminal."""

    def test_each_board_s_state(self):
        import io
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), 'board'))
        import line
        names = ['console-1', 'faulty_pins-2', 'idle_pulse-3']
        steps = [(names, 'building the initramfs')] + [
            step for n in names for step in (([n], 'its initramfs and SD card, then qemu'),
                                             ([n], 'qemu up (pid 7), its console waits for the station'))]
        for tty in (True, False):
            with self.subTest(tty=tty):
                screen = Screen(80, 10)
                stream = pyte.Stream(screen)
                out = io.StringIO()
                v = line.BootView(names, out, tty=tty)
                for i, (which, state) in enumerate(steps):
                    at = len(out.getvalue())
                    v.set(which, state)
                    stream.feed(out.getvalue()[at:].replace('\n', '\r\n'))
                    if tty:
                        # One line per board, each with its latest state.
                        now = {n: st for ns, st in steps[:i + 1] for n in ns}
                        self.assertEqual([l.rstrip() for l in screen.display[:3]],
                                         ['%-13s  %s' % (n, now.get(n, 'waiting')) for n in names])
                v.hand_over()
                if not tty:
                    self.assertNotIn('\x1b', out.getvalue())
                    self.assertEqual(out.getvalue().splitlines()[:4], [
                        'line.py: console-1: building the initramfs',
                        'line.py: faulty_pins-2: building the initramfs',
                        'line.py: idle_pulse-3: building the initramfs',
                        'line.py: console-1: its initramfs and SD card, then qemu'])
                self.assertRegex(out.getvalue(), r'\nline.py: 3 boards up in \d+ s; '
                                                 r'the station brings each to its shell\n$')


if __name__ == '__main__':
    unittest.main()
