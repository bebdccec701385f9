#!/usr/bin/python3
"""The emulated boards as a factory line: each board of a scenario folder
booted to its shell with its console on a Unix socket, and station/station run
on their consoles.

    board/line.py --build build/armhf console console faulty_pins full_card [-- STATION-OPTIONS]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import harness

ROOT = os.path.dirname(harness.HERE)
STATION = os.path.join(ROOT, 'station', 'station')


class LineBoard:
    """One board of the line; the console socket listens before qemu starts,
    so a station may connect at once, and qemu starts the guest when it
    accepts (wait=on): nothing the board prints is lost."""

    def __init__(self, name, label):
        self.name, self.label = name, label
        self.work = tempfile.mkdtemp(prefix='line-%s.' % label)
        self.console = os.path.join(self.work, 'console.sock')
        self.proc = self.listener = self.log = self.runner = None

    def start(self, base):
        initrd = harness.hand_initrd(base, self.name, self.work, menu=False)
        card = harness.hand_card(self.name, self.work)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.console)
        self.listener.listen(1)
        fd = self.listener.fileno()
        # RS-485 frames go nowhere: the line only needs the writes accepted.
        # harness.Board's wake keeps qemu 7.2's main loop from sleeping
        # through the guest's timer after SD I/O.
        self.board = harness.Board(self.work, initrd, card, 'null,id=s1', console='chardev:con')
        self.board.cmd += ['-chardev', 'socket,id=con,fd=%d,server=on,wait=on' % fd]
        self.log = open(os.path.join(self.work, 'qemu.log'), 'wb')
        started = threading.Event()

        def run(cmd):
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=subprocess.STDOUT, pass_fds=(fd,))
            started.set()
            return self.proc.wait()
        self.runner = threading.Thread(target=self.board.call, args=(run,), daemon=True)
        self.runner.start()
        started.wait()
        return self

    @property
    def address(self):
        return '%s=unix:%s' % (self.label, self.console)

    def close(self):
        """Pulls the board's plug and throws its files away."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.runner:
            self.runner.join()
        for f in (self.listener, self.log):
            if f:
                f.close()
        shutil.rmtree(self.work, ignore_errors=True)


def labels(names):
    seen, out = {}, []
    for n in names:
        seen[n] = seen.get(n, 0) + 1
        out.append(n if names.count(n) == 1 else '%s%d' % (n, seen[n]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', required=True, help='ARM build dir (armhf or armel preset)')
    ap.add_argument('--prepared', action='store_true', help='the initramfs of an earlier harness --prepare')
    ap.add_argument('boards', nargs='+', help='board folders (harness.py --list)')
    argv = sys.argv[1:]
    rest = argv[argv.index('--') + 1:] if '--' in argv else []
    a = ap.parse_args(argv[:argv.index('--')] if '--' in argv else argv)
    build = os.path.abspath(a.build)
    known = harness.boards()
    for n in a.boards:
        if n not in known:
            ap.error('no board %r (harness.py --list)' % n)
    base = (os.path.join(build, 'board', 'initrd.cpio.gz') if a.prepared
            else harness.build_initrd(build))
    line = [LineBoard(n, l) for n, l in zip(a.boards, labels(a.boards))]
    try:
        for b in line:
            b.start(base)
        return subprocess.call([STATION] + rest + [b.address for b in line])
    finally:
        for b in line:
            b.close()


if __name__ == '__main__':
    sys.exit(main())
