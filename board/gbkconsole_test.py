#!/usr/bin/python3
"""gbkconsole on a pseudo-terminal, as a person's terminal sees it, with a
stand-in for qemu that writes chosen bytes in chosen pieces and reports the
keys it gets. The terminal's output modes stay as they were (a newline
reaches the screen as CR LF). Run with --fake-qemu STEP... it is that stand-in:
  w:HEX   write these bytes in one write
  k:N     read N bytes of keys, then write "keys HEX\\n"
  r:N     read N bytes of keys, write nothing
  p       write "pid PID PARENT\\n", then wait for a signal, as qemu would
  x:N     exit with status N
"""
import os
import re
import select
import shlex
import signal
import sys
import unittest

try:
    import pexpect
except ImportError:
    sys.exit('gbkconsole_test.py: needs python3-pexpect (scripts/setup host)')

HERE = os.path.dirname(os.path.abspath(__file__))
GBKCONSOLE = os.path.join(HERE, 'gbkconsole.py')
PY = sys.executable


def keys(n):
    """Up to n bytes of keys; the end when gbkconsole has gone."""
    try:
        got = os.read(0, n)
    except OSError:
        got = b''
    if not got:
        sys.exit(99)
    return got


def ended(pidfd):
    return bool(select.select([pidfd], [], [], 0)[0])


def end_if_running(pidfd):
    if not ended(pidfd):
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    os.close(pidfd)


def fake_qemu(steps):
    for step in steps:
        op, _, arg = step.partition(':')
        if op == 'w':
            os.write(1, bytes.fromhex(arg))
        elif op in 'kr':
            got = b''
            while len(got) < int(arg):
                got += keys(int(arg) - len(got))
            if op == 'k':
                os.write(1, b'keys %s\n' % got.hex(' ').encode())
        elif op == 'p':
            os.write(1, b'pid %d %d\n' % (os.getpid(), os.getppid()))
            signal.pause()
        elif op == 'x':
            return int(arg)
    return 0


def w(data):
    return 'w:' + data.hex()


def G(text):
    return text.encode('gbk')


def U(text):
    return text.encode('utf-8')


class ConsoleTest(unittest.TestCase):
    def start(self, *steps, raw=False, cmd=None):
        """gbkconsole with the fake qemu, between two `stty -g` of its terminal."""
        argv = [PY, GBKCONSOLE] + (['--raw'] if raw else []) + ['--']
        argv += cmd or [PY, os.path.abspath(__file__), '--fake-qemu', *steps]
        script = 'stty -g; %s; echo "rc=$?"; stty -g' % ' '.join(map(shlex.quote, argv))
        env = dict(os.environ, LC_ALL='C.UTF-8')
        child = pexpect.spawn('/bin/sh', ['-c', script], timeout=30, env=env)
        self.addCleanup(child.close, force=True)
        child.expect(rb'([0-9a-f:]+)\r\n')
        self.modes = child.match.group(1)
        return child

    def next_is(self, child, data):
        child.expect_exact(data)
        self.assertEqual(child.before, b'', 'before %r' % data)

    def ends(self, child, status):
        """The exit status, and the terminal's modes as they were before."""
        self.next_is(child, b'rc=%d\r\n' % status)
        self.next_is(child, self.modes + b'\r\n')
        child.expect(pexpect.EOF)

    def test_gbk_shown_as_utf8(self):
        child = self.start(w(b'AB' + G('请')[:1]), 'r:1', w(G('请')[1:] + G('选择测试项\n')),
                           # not GBK: a lead byte before a newline, 0x80, 0xff
                           w(b'x\x81\n\x80A\xfe\xff\n'),
                           # a lead byte at the very end
                           w(b'end' + G('请')[:1]))
        self.next_is(child, b'AB')
        # The first byte of the character has been read alone by now.
        child.send(b'n')
        self.next_is(child, U('请选择测试项\r\n'))
        self.next_is(child, b'x\\x81\r\n\\x80A\\xfe\\xff\r\n')
        self.next_is(child, b'end\\xc7')
        self.ends(child, 0)

    def test_raw_unchanged(self):
        data = b'AB' + G('请选择测试项\n') + b'x\x81\n\x80A\xfe\xff\nend\xc7'
        child = self.start(w(data[:3]), 'r:1', w(data[3:]), raw=True)
        self.next_is(child, data[:3])
        child.send(b'n')
        self.next_is(child, data[3:].replace(b'\n', b'\r\n'))
        self.ends(child, 0)

    def test_keys_unchanged(self):
        # Ctrl-C, Backspace (both), Ctrl-A x, an arrow, CR and LF, Ctrl-Z,
        # Ctrl-\, XOFF and XON, Ctrl-D, and a character typed in UTF-8.
        keys = b'\x03\x7f\x08\x01x\x1b[A\r\n\x1a\x1c\x13\x11\x04' + U('请')
        for raw in (False, True):
            with self.subTest(raw=raw):
                child = self.start(w(b'ready\n'), 'k:%d' % len(keys), 'x:3', raw=raw)
                self.next_is(child, b'ready\r\n')
                child.send(keys)
                self.next_is(child, b'keys %s\r\n' % keys.hex(' ').encode())
                self.ends(child, 3)

    def test_stopped_by_a_signal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig=sig):
                child = self.start('p')
                child.expect(rb'pid (\d+) (\d+)\r\n')
                qemu, console = map(int, child.match.groups())
                qemu = os.pidfd_open(qemu)
                self.addCleanup(end_if_running, qemu)
                os.kill(console, sig)
                self.ends(child, 128 + sig)
                self.assertTrue(ended(qemu), 'qemu left running')

    def test_command_missing(self):
        child = self.start(cmd=['/nonexistent/qemu'])
        self.next_is(child, b'gbkconsole: cannot run /nonexistent/qemu: No such file or directory\r\n')
        self.ends(child, 127)

    def test_character_the_terminal_lacks(self):
        sys.path.insert(0, HERE)
        import gbkconsole
        t = gbkconsole.Translator('ascii')
        self.assertEqual(t.feed(G('请q')[:1]) + t.feed(G('请q')[1:]), b'\\u8bf7q')


if __name__ == '__main__':
    if sys.argv[1:2] == ['--fake-qemu']:
        sys.exit(fake_qemu(sys.argv[2:]))
    unittest.main()
