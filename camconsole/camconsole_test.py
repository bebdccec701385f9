#!/usr/bin/python3
"""camconsole's own cases: text split across reads, bytes that are not GBK,
control sequences, silence (on a simulated clock), a peer that goes."""
import os
import select
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import camconsole  # noqa: E402
from camconsole import Gone, Lines, Reader, Silent  # noqa: E402

try:
    import serial  # noqa: F401
except ImportError:
    sys.exit('camconsole_test: python3-serial is needed (apt-get install python3-serial)')


def G(text):
    return text.encode('gbk')


class TextTest(unittest.TestCase):
    def test_lines(self):
        ok = G('测试成功\n')
        cases = [
            # (what, the reads, the lines each read ends, the tail after them)
            ('a character in halves', [ok[:1], ok[1:3], ok[3:]], [[], [], ['测试成功']], ''),
            ('held, then shown', [ok[:3]], [[]], '测'),
            ('not GBK', [b'RS485\xff\x80ok\r\n'], [['RS485\\xff\\x80ok']], ''),
            ('a lead byte before a newline', [b'x\x81\nA'], [['x\\x81']], 'A'),
            ('CR and a cursor query', [b'/ # \x1b[6n\r\nls\r', b'\r\n'], [['/ # '], ['ls']], ''),
            ('a sequence split across reads', [b'a\x1b[', b'?25l', b'b\n# \x1b[0m'], [[], [], ['ab']], '# '),
        ]
        for what, reads, want, tail in cases:
            with self.subTest(what):
                c = Lines()
                self.assertEqual([c.feed(r) for r in reads], want)
                self.assertEqual(c.tail(), tail)

    def test_long_lines(self):
        # A line is read to its first LINE_BYTES bytes, the rest counted;
        # the line under way shows its head and its end (a prompt there).
        n = camconsole.text.LINE_BYTES
        more = ' [... %d bytes more]'
        cases = [
            # (what, the reads, the lines each read ends, the tail after them)
            ('just whole', [b'a' * n + b'\n'], [['a' * n]], ''),
            ('one byte more', [b'a' * n + b'b\n'], [['a' * n + more % 1]], ''),
            ('a prompt at its end', [b'a' * n, b'b' * 500 + b'/ # '], [[], []],
             'a' * n + more % 504 + 'b' * 124 + '/ # '),
            ('noise', [b'\xff' * (n + 9) + b'\r\nok\n'], [['\\xff' * n + more % 10, 'ok']], ''),
            # A character the cut halves is left out, not shown in halves.
            ('cut in a character', [b'a' + G('测') * (n // 2) + b'\n'], [['a' + '测' * (n // 2 - 1) + more % 2]], ''),
            ('the next line whole', [b'x' * (3 * n), b'\n' + G('测试成功') + b'\n'],
             [[], ['x' * n + more % (2 * n), '测试成功']], ''),
        ]
        for what, reads, want, tail in cases:
            with self.subTest(what):
                c = Lines()
                self.assertEqual([c.feed(r) for r in reads], want)
                self.assertEqual(c.tail(), tail)

    def test_work_is_linear_in_what_comes(self):
        # Each read followed by a look at the line under way, as the
        # station does: the bytes looked at stay a small multiple of the
        # bytes that came, however long the line (a quadratic reader looks
        # at ~8,000 times more for the megabyte).
        text = G('测试成功\n请选择测试项(默认值=0): 1\n') * 20000
        for what, data in (('text', text), ('0xFF noise', b'\xff' * 2 ** 20),
                           ('one line of a megabyte', b'0123456789abcdef' * 65536 + b'# ')):
            with self.subTest(what):
                c = Lines()
                for i in range(0, len(data), 64):
                    c.feed(data[i:i + 64])
                    c.tail()
                    if c.scanned > 4 * len(data):
                        break       # a quadratic reader: no need to wait for its end
                self.assertLess(c.scanned, 4 * len(data))

    def test_visible(self):
        self.assertEqual(camconsole.visible('\x07bell\x08 \x1b[1m测试\x7f\x9b\tend\nnext'),
                         '\\x07bell\\x08 \\x1b[1m测试\\x7f\\x9b\\x09end\nnext')

    def test_a_lead_byte_at_the_end(self):
        t = camconsole.GbkText()
        self.assertEqual(t.feed(b'end' + G('请')[:1]), 'end')
        self.assertEqual(t.feed(b'', final=True), '\\xc7')


class Script:
    """A console on a simulated clock: reads is a list of (seconds until it
    comes, bytes); after the last, nothing ever comes, and after a b'' (the
    peer gone) b'' comes at once, as from a closed socket."""

    def __init__(self, reads):
        self.now, self.reads, self.calls = 100.0, list(reads), 0

    def clock(self):
        return self.now

    def readable(self, conn, timeout):
        self.calls += 1
        if self.calls > 100:
            raise AssertionError('the reader does not stop reading')
        if self.reads and (timeout is None or self.reads[0][0] <= timeout):
            self.now += self.reads[0][0]
            return True
        self.now += timeout
        return False

    def recv(self, size=65536):
        t, data = self.reads.pop(0)
        if not data:
            self.reads.insert(0, (0, b''))
        return data

    def reader(self, silence=None):
        return Reader(self, silence, clock=self.clock, readable=self.readable)


class ReaderTest(unittest.TestCase):
    def test_read(self):
        cases = [
            # (what, reads, silence, timeout, what read gives or raises, clock after)
            ('data in time', [(2, b'a')], None, 5, b'a', 102),
            ('nothing in time', [(9, b'a')], None, 5, None, 105),
            ('the peer gone', [(1, b'')], None, 5, b'', 101),
            ('silent before the timeout', [], 3, 5, Silent, 103),
            ('silent, no timeout', [], 30, None, Silent, 130),
            ('data just in time', [(3, b'a')], 3, None, b'a', 103),
        ]
        for what, reads, silence, timeout, want, now in cases:
            with self.subTest(what):
                s = Script(reads)
                r = s.reader(silence)
                if want is Silent:
                    with self.assertRaisesRegex(Silent, '^console silent for %d s$' % silence):
                        r.read(timeout)
                else:
                    self.assertEqual(r.read(timeout), want)
                self.assertEqual(s.now, now)

    def test_touch_puts_silence_off(self):
        s = Script([])
        r = s.reader(10)
        self.assertIsNone(r.read(8))
        r.touch()                   # output elsewhere at 108
        self.assertIsNone(r.read(8))
        with self.assertRaises(Silent):
            r.read(8)
        self.assertEqual(s.now, 118)

    def test_until(self):
        cases = [
            # (what, reads, what until raises, the bytes taken)
            ('done', [(1, b'ab'), (1, b'c# ')], None, [b'ab', b'c# ']),
            ('not in the limit', [(1, b'ab'), (20, b'# ')], 'nothing awaited came in 10 s', [b'ab']),
            ('the peer gone', [(1, b'ab'), (1, b'')], 'the console closed', [b'ab']),
        ]
        for what, reads, error, want in cases:
            with self.subTest(what):
                s, got = Script(reads), []
                call = lambda: s.reader().until(lambda: b''.join(got).endswith(b'# '), 10, got.append)  # noqa: E731
                if error:
                    with self.assertRaisesRegex((Silent, Gone), '^%s$' % error):
                        call()
                else:
                    call()
                self.assertEqual(got, want)


class ConnectionTest(unittest.TestCase):
    def test_socket_peer_gone(self):
        a, b = socket.socketpair()
        c = camconsole.SocketConnection(a)
        self.addCleanup(c.close)
        b.sendall(b'# ')
        self.assertEqual(c.recv(), b'# ')
        b.close()
        self.assertEqual(c.recv(), b'')
        with self.assertRaises(Gone):
            for _ in range(64):     # the first write after the close may still be taken
                c.send(b'x' * 65536)

    def test_send_some_never_waits(self):
        # A far end that reads nothing: each kind takes what it has room
        # for, then nothing, and returns at once (a pty's kernel may make
        # room again a moment later: nothing is asserted of the next write);
        # the pty's own send and recv still wait; a socket whose peer has
        # gone is Gone.
        a, peer = socket.socketpair()
        self.addCleanup(peer.close)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        serial_con = camconsole.open_console(os.ttyname(slave) + '@115200')
        os.close(slave)
        for name, c in (('socket', camconsole.SocketConnection(a)), ('serial', serial_con),
                        ('pty', camconsole.PtyConnection(['/bin/sleep', '600']))):
            with self.subTest(name):
                self.addCleanup(c.close)
                taken = 0
                while True:
                    n = c.send_some(b'x' * 4096)
                    if not n:
                        break
                    taken += n
                self.assertGreater(taken, 0)
                if name == 'pty':
                    self.assertTrue(os.get_blocking(c.master))
        peer.close()
        with self.assertRaises(Gone):
            camconsole.SocketConnection(a).send_some(b'x')

    def test_pty_command(self):
        c = camconsole.PtyConnection(['/bin/sh', '-c', 'printf "a\\nb"; read k; echo "k=$k"'])
        self.addCleanup(c.close)
        got = b''
        while not got.endswith(b'a\nb'):
            got += c.recv()
        # Raw: no echo, no CR added to a newline.
        c.send(b'7\n')
        while True:
            d = c.recv()
            if not d:       # the command has gone
                break
            got += d
        self.assertEqual(got, b'a\nbk=7\n')
        self.assertEqual(c.wait(), 0)

    def test_pty_close_ends_the_command(self):
        c = camconsole.PtyConnection(['/bin/sleep', '600'])
        c.close()
        self.assertEqual(c.proc.returncode, -15)

    def test_pty_command_missing(self):
        before = len(os.listdir('/proc/self/fd'))
        with self.assertRaises(FileNotFoundError):
            camconsole.PtyConnection(['/nonexistent/qemu'])
        self.assertEqual(len(os.listdir('/proc/self/fd')), before)

    def test_open_console(self):
        srv = socket.create_server(('127.0.0.1', 0))
        self.addCleanup(srv.close)
        c = camconsole.open_console('tcp:127.0.0.1:%d' % srv.getsockname()[1])
        self.addCleanup(c.close)
        peer, _ = srv.accept()
        with peer:
            c.send(b'\r')
            self.assertEqual(peer.recv(10), b'\r')
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        s = camconsole.open_console(os.ttyname(slave) + '@115200')
        os.close(slave)
        self.addCleanup(s.close)
        os.write(master, b'ok')
        got = b''
        while len(got) < 2 and select.select([s], [], [], 10)[0]:
            got += s.recv()
        self.assertEqual(got, b'ok')
        for address, error in (('unix:/nonexistent/console.sock', FileNotFoundError),
                               ('tcp:127.0.0.1:none', ValueError), ('/dev/ttyUSB0@fast', ValueError)):
            with self.subTest(address):
                with self.assertRaises(error):
                    camconsole.open_console(address)


if __name__ == '__main__':
    unittest.main()
