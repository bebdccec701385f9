#!/usr/bin/python3
"""The board's console on this terminal, readable: runs COMMAND (qemu) on a
pseudo-terminal of its own, puts this terminal in raw mode, passes every key
through unchanged (Ctrl-C, Backspace and qemu's Ctrl-A escape included) and
shows the board's GBK output in this terminal's character set (the
locale's). A character split across two reads is held until its second
byte comes; a byte that is not GBK is shown as \\xNN.

    gbkconsole.py [--raw] -- COMMAND [ARG...]

--raw passes the output through unchanged too, for a terminal set to GBK.
The exit status is COMMAND's (128 + N when a signal N ended the console).
"""
import locale
import os
import select
import signal
import sys
import termios
import tty

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import camconsole  # noqa: E402


class Translator:
    def __init__(self, encoding=None):
        self.text = camconsole.GbkText()
        self.encoding = encoding or locale.getpreferredencoding(False)

    def feed(self, data, final=False):
        # A character the terminal cannot show comes out as \uXXXX.
        return self.text.feed(data, final).encode(self.encoding, 'backslashreplace')


class Unchanged:
    def feed(self, data, final=False):
        return data


class _Stopped(Exception):
    pass


class _Stops:
    """The stop signals: noted always, raised only where a stop is safe."""

    def __init__(self):
        self.armed, self.signum = False, None

    def __call__(self, signum, frame):
        self.signum = signum
        if self.armed:
            raise _Stopped()

    def arm(self):
        self.armed = True
        if self.signum:
            raise _Stopped()


STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)


def _write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def _pump(board, keys, screen, out):
    """Until everything on the pseudo-terminal has gone (qemu ended)."""
    fds = [board, keys]
    while True:
        ready, _, _ = select.select(fds, [], [])
        if board in ready:
            data = board.recv()
            if not data:
                break
            _write_all(screen, out.feed(data))
        if keys in ready:
            data = os.read(keys, 4096)
            if data:
                board.send(data)
            else:
                fds.remove(keys)     # no more keys; the board goes on
    _write_all(screen, out.feed(b'', final=True))


def run(cmd, raw=False, keys=0, screen=1):
    """Runs cmd with the console translated; returns its exit status."""
    out = Unchanged() if raw else Translator()
    saved = termios.tcgetattr(keys) if os.isatty(keys) else None
    stops, handlers = _Stops(), {}
    board = None
    try:
        for s in STOP_SIGNALS:
            handlers[s] = signal.signal(s, stops)
        try:
            board = camconsole.PtyConnection(cmd)
        except OSError as e:
            sys.stderr.write('gbkconsole: cannot run %s: %s\n' % (cmd[0], e.strerror))
            return 127
        stops.arm()
        if saved:
            # Raw keys; the output modes stay, as qemu leaves them on a
            # terminal of its own: its own lines end in a bare newline.
            tty.setraw(keys, termios.TCSANOW)
            mode = termios.tcgetattr(keys)
            mode[1] = saved[1]
            termios.tcsetattr(keys, termios.TCSANOW, mode)
        _pump(board, keys, screen, out)
        return board.wait()
    except _Stopped:
        return 128 + stops.signum
    finally:
        stops.armed = False     # a second signal does not cut this short
        if saved:
            termios.tcsetattr(keys, termios.TCSADRAIN, saved)
        if board:
            board.close()
        for s, h in handlers.items():
            signal.signal(s, h)


def main(argv):
    raw = False
    while argv and argv[0] != '--':
        if argv[0] != '--raw':
            break
        raw = True
        argv = argv[1:]
    if len(argv) < 2 or argv[0] != '--':
        sys.stderr.write(__doc__)
        return 2
    return run(argv[1:], raw)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
