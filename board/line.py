#!/usr/bin/python3
"""The emulated boards as a factory line: each board of a scenario folder
booted to its shell with its console on a Unix socket, its own MAC and
serial number, and a power switch (its qemu's reset), and station/station
run on their consoles (board type emulated, the power command below).

    board/line.py --build build/armhf console console faulty_pins idle_pulse [-- STATION-OPTIONS]

The slots are NAME-N (the board's folder and its place on the line), as the
station labels the consoles. The power command the station runs is
board/line.py --power-of DIR off|on SLOT.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import harness

ROOT = os.path.dirname(harness.HERE)
STATION = os.path.join(ROOT, 'station', 'station')


class LineBoard:
    """One board of the line; the console socket listens before qemu starts,
    so a station may connect at once, and qemu starts the guest when it
    accepts (wait=on): nothing the board prints is lost."""

    def __init__(self, name, place):
        self.name, self.place = name, place
        self.work = tempfile.mkdtemp(prefix='line-%s-%d.' % (name, place))
        # The socket's name is the slot's label by the station's rule.
        self.console = os.path.join(self.work, '%s-%d.sock' % (name, place))
        # Locally administered addresses; the serial number is the place's.
        self.mac = '52:54:00:ca:00:%02x' % place
        self.serial = 'EMU%05d' % place
        self.label = None
        self.proc = self.listener = self.log = self.runner = self.board = None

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
        self.board = harness.Board(self.work, initrd, card, 'null,id=s1', console='chardev:con',
                                   extra=['-chardev', 'socket,id=con,fd=%d,server=on,wait=on' % fd],
                                   mac=self.mac, serial=self.serial, resettable=True)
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
        return 'unix:' + self.console

    def power(self, action):
        """off or on; an error's text, or None."""
        if self.proc is None or self.proc.poll() is not None:
            return 'the board\'s qemu has ended'
        try:
            self.board.power(action == 'on')
        except AssertionError as e:
            return str(e)
        return None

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


class PowerSwitch:
    """The line's power switch: DIR/SLOT.power takes 'off' or 'on' for that
    slot's board and answers 'ok' or 'error WHY'."""

    def __init__(self, boards):
        self.dir = tempfile.mkdtemp(prefix='line-power.')
        self.socks = []
        for b in boards:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(os.path.join(self.dir, b.label + '.power'))
            s.listen(4)
            self.socks.append(s)
            threading.Thread(target=self.serve, args=(s, b), daemon=True).start()

    def serve(self, s, board):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            with conn:
                action = conn.recv(16).decode('ascii', 'replace').strip()
                why = board.power(action) if action in ('off', 'on') else 'off or on, not %r' % action
                conn.sendall(b'ok\n' if why is None else ('error %s\n' % why).encode())

    def command(self):
        return '/usr/bin/python3 %s --power-of %s' % (os.path.abspath(__file__), self.dir)

    def close(self):
        for s in self.socks:
            s.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class BootView:
    """Each board's state until the station takes the terminal (it brings
    each to its shell and shows that in its own view): on a terminal one
    line per board, redrawn in place; else a line per change."""

    def __init__(self, names, stream=None, tty=None):
        self.stream = stream or sys.stdout
        if tty is None:
            tty = self.stream.isatty() and os.environ.get('TERM', 'dumb') not in ('', 'dumb')
        self.tty = tty
        self.states = dict.fromkeys(names, 'waiting')
        self.t0 = time.monotonic()
        self.drawn = 0

    def set(self, names, state):
        for n in names:
            self.states[n] = state
        if not self.tty:
            self.stream.write(''.join('line.py: %s: %s\n' % (n, state) for n in names))
        else:
            w = max(len(n) for n in self.states)
            up = '\x1b[%dA' % self.drawn if self.drawn else ''
            self.stream.write(up + ''.join('\r\x1b[K%-*s  %s\n' % (w, n, s) for n, s in self.states.items()))
            self.drawn = len(self.states)
        self.stream.flush()

    def hand_over(self):
        self.stream.write('line.py: %d boards up in %.0f s; the station brings each to its shell\n'
                          % (len(self.states), time.monotonic() - self.t0))
        self.stream.flush()


def power_of(folder, action, slot):
    """The power command's side: one request to the line's switch."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(os.path.join(folder, slot + '.power'))
        s.sendall(action.encode() + b'\n')
        answer = s.recv(4096).decode('utf-8', 'replace').strip()
    except OSError as e:
        answer = 'error %s' % e
    finally:
        s.close()
    if answer != 'ok':
        print('line.py: power %s %s: %s' % (action, slot, answer), file=sys.stderr)
        return 1
    return 0


def slots(boards, options=()):
    """The station's labels of the boards' consoles (station --check), in
    the boards' order; None when the station refuses the line."""
    p = subprocess.run([STATION, '--check'] + list(options) + [b.address for b in boards],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if p.returncode:
        return None
    labels = [l.split('\t')[0] for l in p.stdout.splitlines()]
    for b, l in zip(boards, labels):
        b.label = l
    return labels


def station_args(switch, rest):
    # The line's own type and power come first: the options after -- win.
    return [STATION, '--type', 'emulated', '--power', switch.command()] + list(rest)


class Parser(argparse.ArgumentParser):
    """argparse's refusals in one line, status 2."""

    def error(self, message):
        self.exit(2, 'line.py: %s (line.py --help)\n' % message)


def refuse(msg):
    print('line.py: %s' % msg, file=sys.stderr)
    return 2


def check_build(build, prepared):
    """What is wrong with --build for this run, or None: a cross build's
    folder (its board/target.sh), and with --prepared its initramfs."""
    if not os.path.isdir(build):
        return '--build %s: %s' % (build, 'not a folder' if os.path.exists(build) else 'no such folder')
    if prepared:
        if not os.path.isfile(os.path.join(build, 'board', 'initrd.cpio.gz')):
            return '--build %s --prepared: no board/initrd.cpio.gz there (harness.py --prepare first)' % build
    elif not os.path.isfile(os.path.join(build, 'board', 'target.sh')):
        return '--build %s: not an ARM build (no board/target.sh; cmake --preset armhf)' % build
    return None


def main():
    argv = sys.argv[1:]
    if argv[:1] == ['--power-of']:
        if len(argv) != 4 or argv[2] not in ('off', 'on'):
            print('usage: line.py --power-of DIR off|on SLOT', file=sys.stderr)
            return 2
        return power_of(*argv[1:])
    ap = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', required=True, help='ARM build dir (armhf or armel preset)')
    ap.add_argument('--prepared', action='store_true', help='the initramfs of an earlier harness --prepare')
    ap.add_argument('boards', nargs='+', help='board folders (harness.py --list)')
    rest = argv[argv.index('--') + 1:] if '--' in argv else []
    a = ap.parse_args(argv[:argv.index('--')] if '--' in argv else argv)
    build = os.path.abspath(a.build)
    known = harness.boards()
    for n in a.boards:
        if n not in known:
            return refuse('no board %r (harness.py --list)' % n)
    why = check_build(a.build, a.prepared)
    if why and '--check' not in rest:
        return refuse(why)
    line = [LineBoard(n, i) for i, n in enumerate(a.boards, 1)]
    switch = None
    try:
        if slots(line, ['--type', 'emulated'] + rest) is None:
            # The station says what is wrong, touching no board.
            return subprocess.call([STATION, '--check', '--type', 'emulated'] + rest
                                   + [b.address for b in line])
        if '--check' in rest:
            return subprocess.call([STATION, '--type', 'emulated'] + rest + [b.address for b in line])
        view = BootView([b.label for b in line])
        try:
            if not a.prepared:
                view.set(view.states, 'building the initramfs')
            base = (os.path.join(build, 'board', 'initrd.cpio.gz') if a.prepared
                    else harness.build_initrd(build))
            for b in line:
                view.set([b.label], 'its initramfs and SD card, then qemu')
                b.start(base)
                view.set([b.label], 'qemu up (pid %d), its console waits for the station' % b.proc.pid)
        except subprocess.CalledProcessError as e:
            return refuse('%s: exit status %d' % (os.path.basename(str(e.cmd[0])), e.returncode))
        except OSError as e:
            return refuse('%s%s' % (e.strerror, ': %s' % e.filename if e.filename else ''))
        view.hand_over()
        switch = PowerSwitch(line)
        p = subprocess.Popen(station_args(switch, rest) + [b.address for b in line])
        # Ctrl-C is the station's: it stops its boards and writes its reports
        # while the boards are still there.
        signal.signal(signal.SIGINT, lambda *_: None)
        return p.wait()
    finally:
        for b in line:
            b.close()
        if switch:
            switch.close()


if __name__ == '__main__':
    sys.exit(main())
