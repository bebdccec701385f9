#!/usr/bin/python3
"""Boots the emulated board (qemu-system-arm, machine virt) once per scenario.

A scenario is a folder under board/scenarios/ with
  run.sh    the guest side, run by the board's init (busybox sh), then power-off;
  check.py  the host side: CARD_MIB (card size in MiB, a power of two; 0 for
            no card), optional TIMEOUT (seconds, default 300), optional
            make_card(path), optional prepare(dir) to add generated files to
            the guest's /scenario, optional drive(console) to talk to the
            guest's console (a Console: pexpect's expect on it) while it runs,
            and check(result)
            which raises AssertionError on a fault;
and any other files, which the guest finds beside run.sh in /scenario.
"""
import argparse
import concurrent.futures
import importlib.util
import os
import queue
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
from typing import Callable

try:
    import pexpect
    import pexpect.spawnbase
except ImportError:
    sys.exit('harness.py: needs python3-pexpect (scripts/setup board)')

import gbkconsole
import rs485line

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import camconsole  # noqa: E402
from camconsole import Silent  # noqa: E402

CACHE = os.path.join(HERE, 'cache')
SCENARIOS = os.path.join(HERE, 'scenarios')
RTC_BASE = '2026-01-02T03:04:05'
BOOT_TIMEOUT = 300
POWEROFF_TIMEOUT = 30
os.environ['PATH'] += os.pathsep + '/usr/sbin' + os.pathsep + '/sbin'   # mkfs.vfat


# The host's tools of a boot, each with the package it comes in.
TOOLS = {'qemu-system-arm': 'qemu-system-arm', 'mkfs.vfat': 'dosfstools', 'mtype': 'mtools',
         'mdir': 'mtools', 'mcopy': 'mtools', 'cpio': 'cpio', 'gzip': 'gzip', 'depmod': 'kmod'}


def need_tools():
    missing = sorted({p for t, p in TOOLS.items() if not shutil.which(t)})
    if missing:
        sys.exit('harness.py: missing packages: %s (scripts/setup board)' % ' '.join(missing))


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def qemu_cmd(initrd, card, ttys1, signals='null,id=s0', card_drive=None, card_bus='sd'):
    """card_drive: the -drive options of the card (default: the raw image);
    card_bus 'sd' (sdhci-pci and qemu's SD card) or 'virtio' (virtio-blk-pci,
    which passes the host's I/O errors on; the SD card hides them)."""
    cmd = ['qemu-system-arm', '-M', 'virt,highmem=off', '-smp', '1', '-m', '256',
           '-nic', 'none', '-nographic', '-no-reboot',
           '-kernel', os.path.join(CACHE, 'vmlinuz'), '-initrd', initrd,
           '-append', 'console=ttyAMA0 quiet cryptomgr.notests panic=-1',
           '-rtc', 'base=' + RTC_BASE,
           # Port 0 of the card is ttyS0, the guest's signal line to the
           # harness (keys_ready); port 1 is the RS-485 ttyS1.
           '-chardev', signals, '-chardev', ttys1,
           '-device', 'pci-serial-2x,chardev1=s0,chardev2=s1']
    if card:
        cmd += ['-drive', card_drive or 'if=none,id=sd,format=raw,file=' + card]
        if card_bus == 'sd':
            cmd += ['-device', 'sdhci-pci', '-device', 'sd-card,drive=sd']
        else:
            cmd += ['-device', 'virtio-blk-pci,drive=sd']
    return cmd


class Board:
    """One qemu of the board: the scenario boots (spawn) and the interactive
    boot (call) both start it here, with its monitor socket and the wake."""
    # qemu 7.2: after SD I/O (in the vCPU thread) the main loop may sleep in ppoll(-1), missing the guest's timer.
    # Seen: main thread in ppoll(-1), vCPU halted, no GIC interrupt pending; sd_stall stalls without this wake.
    # Input on a socket the main loop polls ends it: an empty line to the HMP monitor every WAKE
    # seconds (not QMP: the monitor's own I/O thread reads that).
    WAKE = 0.05
    PROMPT = b'(qemu) '

    def __init__(self, work, *args, console='mon:stdio', extra=(), mac=None, serial=None,
                 resettable=False, **kw):
        """args and kw: qemu_cmd's. console: qemu's -serial for the board's
        console (e.g. chardev:ID of a chardev in extra). With -monitor given,
        -nographic no longer mux'es stdio: mon:stdio brings back its Ctrl-A
        escape (and monitor). extra: more qemu arguments. mac: a network
        device with that address, on a hub of its own that reaches nothing;
        serial: the board's serial number, board.serial= on the kernel
        command line; resettable: a reset starts the board again (power)
        instead of ending qemu."""
        self.monitor_path = os.path.join(work, 'monitor.sock')
        self.cmd = qemu_cmd(*args, **kw) + ['-serial', console, '-monitor',
                                            'unix:%s,server=on,wait=off' % self.monitor_path,
                                            *extra]
        if mac:
            i = self.cmd.index('-nic')
            self.cmd[i:i + 2] = ['-netdev', 'hubport,id=net0,hubid=0',
                                 '-device', 'virtio-net-pci,netdev=net0,romfile=,mac=' + mac]
        if serial:
            i = self.cmd.index('-append') + 1
            self.cmd[i] += ' board.serial=' + serial
        if resettable:
            self.cmd.remove('-no-reboot')
        self._lock = threading.Lock()
        self._sock = None
        self._out = bytearray()
        self._answer = None
        self._stop = threading.Event()
        self._waker = threading.Thread(target=self._wake, daemon=True)

    def spawn(self, **kw):
        """The board with its console on a pseudo-terminal (a Console)."""
        child = Console(self.cmd, **kw)
        self._waker.start()
        return child

    def call(self, run=subprocess.call):
        """The board with its console on this terminal, run(cmd) running qemu
        (e.g. gbkconsole.run); its exit status."""
        self._waker.start()     # it connects once qemu has made the socket
        try:
            return run(self.cmd)
        finally:
            self.stop()

    def stop(self):
        self._stop.set()
        if self._waker.is_alive():
            self._waker.join(5)

    def power(self, on):
        """The board's power: off stops it where it is, on starts it again
        from its reset (needs resettable)."""
        for command in (('system_reset', 'cont') if on else ('stop',)):
            self.monitor(command)

    def monitor(self, command, timeout=30):
        """One monitor command (e.g. 'eject -f sd'); what qemu answered."""
        done = threading.Event()
        end = time.monotonic() + timeout
        while self._sock is None:
            if time.monotonic() >= end:
                raise TimeoutError('no monitor connection')
            time.sleep(0.02)
        answer = (command, done, bytearray())
        with self._lock:
            self._answer = answer
            self._sock.sendall(command.encode() + b'\n')
        if not done.wait(max(0, end - time.monotonic())):
            raise TimeoutError('no answer to ' + command)
        return answer[2].decode('utf-8', 'replace').replace('\r', '')

    def _wake(self):
        s = connect_when_listening(self.monitor_path, self._stop.is_set)
        if s is None:
            return
        with s:
            self._sock = s
            while not self._stop.wait(self.WAKE):
                try:
                    with self._lock:
                        if self._answer is None:
                            s.sendall(b'\n')
                    while select.select([s], [], [], 0)[0]:
                        b = s.recv(65536)
                        if not b:
                            return
                        self._collect(b)
                except OSError:     # qemu has gone
                    return

    def _collect(self, b):
        # Everything up to a prompt is the answer of the command in flight
        # (an empty line's answer is only the prompt).
        self._out.extend(b)
        while self.PROMPT in self._out:
            text, _, rest = bytes(self._out).partition(self.PROMPT)
            self._out[:] = rest
            with self._lock:
                a = self._answer
                if a and a[0].encode() in text:
                    a[2].extend(text.split(a[0].encode(), 1)[1])
                    self._answer = None
                    a[1].set()


class Console(pexpect.spawnbase.SpawnBase):
    """The board's console: qemu on a pseudo-terminal, read through
    camconsole, with pexpect's expect (bytes). A board silent for SILENCE
    seconds (far longer than any step of a scenario; a line on ttyS0 counts)
    ends the boot at once with Silent."""
    SILENCE = 30

    def __init__(self, cmd: list[str], timeout: float = 30) -> None:
        super().__init__(timeout=timeout)
        self.conn = camconsole.PtyConnection(cmd)
        self.child_fd = self.conn.fileno()
        self.reader = camconsole.Reader(self.conn, self.SILENCE)
        self.ready_tokens = queue.Queue()
        self.ready_used = None
        self.signals = queue.Queue()

    def read_nonblocking(self, size=1, timeout=-1):
        data = self.reader.read(self.timeout if timeout == -1 else timeout, size)
        if data is None:
            raise pexpect.TIMEOUT('Timeout exceeded.')
        if not data:
            self.flag_eof = True
            raise pexpect.EOF('End Of File (EOF).')
        self._log(data, 'read')
        return data

    def send(self, data):
        self._log(data, 'send')
        self.conn.send(data)

    def close(self, force=True):
        """Ends qemu if it still runs."""
        self.conn.close()

    def _take(self, q, wanted, timeout, what):
        """The next item of q that wanted(item) accepts; the console is read
        meanwhile (and watched for silence)."""
        end = time.monotonic() + timeout
        while True:
            try:
                item = q.get_nowait()
                if wanted(item):
                    return item
                continue
            except queue.Empty:
                pass
            if time.monotonic() > end:
                raise pexpect.TIMEOUT('%s in %d s' % (what, timeout))
            self.expect([pexpect.TIMEOUT], timeout=0.05)

    def wait_signal(self, word, timeout):
        """The rest of the guest's next ttyS0 line (lib.sh), which must
        begin with word."""
        line = self._take(self.signals, lambda l: True, timeout, 'no %r from the board' % word)
        head, _, rest = line.partition(b' ')
        if head != word.encode():
            raise AssertionError('board sent %r, not %s' % (line, word))
        return rest.decode()

    def send_when_ready(self, data, timeout):
        """Sends data once a program on the console waits for it: the guest's
        keys_ready line (lib.sh) says a program is asleep reading the console
        with the terminal as it set it; each wait is used once."""
        self.ready_used = self._take(self.ready_tokens, lambda t: t != self.ready_used, timeout,
                                     'no program read the console')
        self.send(data)


def make_vfat_card(path, mib):
    with open(path, 'wb') as f:
        f.truncate(mib << 20)
    run('mkfs.vfat', '-n', 'BOARDSD', path, stdout=subprocess.DEVNULL)


def make_card(chk: types.ModuleType | None, work: str) -> str | None:
    """The card of a scenario's check.py (chk; None: the default), in work:
    CARD_MIB (64 without one; 0: no card, None returned) and make_card(path),
    64 MiB of vfat without one."""
    mib = getattr(chk, 'CARD_MIB', 64)
    if not mib:
        return None
    if mib & (mib - 1):
        raise ValueError('card size must be a power of two')
    card = os.path.join(work, 'card.img')
    getattr(chk, 'make_card', lambda p: make_vfat_card(p, mib))(card)
    return card


class Result:
    def __init__(self, name, console, ttys1, card, seconds):
        self.name = name
        self.console = console          # bytes, as the guest's console sent them
        self.text = console.decode('utf-8', 'replace').replace('\r', '')
        self.ttys1 = ttys1              # bytes received from the guest's ttyS1
        self.card = card                # path of the card image after power-off
        self.seconds = seconds
        self.files = dict(re.findall(r'==== begin (\S+) ====\n(.*?)==== end \1 ====\n',
                                     self.text, re.S))

    def mtype(self, name):
        return subprocess.run(['mtype', '-i', self.card, '::' + name], check=True,
                              stdout=subprocess.PIPE).stdout

    def mdir(self):
        return subprocess.run(['mdir', '-b', '-i', self.card, '::/'], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.split()


def load_check(name):
    spec = importlib.util.spec_from_file_location('check_' + name,
                                                  os.path.join(SCENARIOS, name, 'check.py'))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def scenario_initrd(base, name, work, chk=None):
    """The base initramfs with the scenario folder appended as /scenario."""
    stage = os.path.join(work, 'stage')
    shutil.copytree(os.path.join(SCENARIOS, name), os.path.join(stage, 'scenario'),
                    ignore=shutil.ignore_patterns('check.py', '__pycache__'))
    if chk and hasattr(chk, 'prepare'):
        chk.prepare(os.path.join(stage, 'scenario'))
    files = subprocess.run(['find', '.', '-mindepth', '1'], cwd=stage, check=True,
                           stdout=subprocess.PIPE).stdout
    cpio = subprocess.run(['cpio', '--quiet', '-o', '-H', 'newc', '-R', '0:0'], cwd=stage,
                          input=files, check=True, stdout=subprocess.PIPE).stdout
    out = os.path.join(work, 'initrd.cpio.gz')
    with open(base, 'rb') as b, open(out, 'wb') as o:
        shutil.copyfileobj(b, o)
        o.flush()
        subprocess.run(['gzip', '-n', '-1'], input=cpio, stdout=o, check=True)
    return out


def connect_when_listening(path: str, give_up: Callable[[], bool]) -> socket.socket | None:
    """A connection to one of qemu's unix sockets, or None once give_up()."""
    # qemu binds the socket before it listens: a busy host can show the path
    # to a connect that is then refused.
    while not give_up():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            time.sleep(0.02)
    return None


def read_socket(path, sink, deadline):
    """Appends what the guest sends on a qemu socket to sink (a bytearray,
    or a callable taking each chunk)."""
    s = connect_when_listening(path, lambda: time.monotonic() > deadline)
    if s is None:
        return
    put = sink.extend if isinstance(sink, bytearray) else sink
    with s:
        while True:
            b = s.recv(65536)
            if not b:
                return
            put(b)


def signal_lines(console):
    """A sink for ttyS0 that queues the guest's lines: 'ready ...' for
    send_when_ready, 'alive ...' (a board at a long quiet step) for none,
    any other for wait_signal."""
    pending = bytearray()

    def put(b):
        console.reader.touch()    # the board is alive
        pending.extend(b)
        while b'\n' in pending:
            line, _, rest = bytes(pending).partition(b'\n')
            pending[:] = rest
            if line.startswith(b'ready '):
                console.ready_tokens.put(line[6:].strip())
            elif line.strip() and not line.startswith(b'alive'):
                console.signals.put(line.strip())
    return put


def last_lines(path, n=8):
    with open(path, 'rb') as f:
        text = f.read().decode('utf-8', 'replace').replace('\r', '')
    return '\n'.join(text.rstrip('\n').split('\n')[-n:])


def boot(base, name, outdir):
    chk = load_check(name)
    work = tempfile.mkdtemp(prefix='board-%s.' % name)
    board = None
    try:
        initrd = scenario_initrd(base, name, work, chk)
        card = make_card(chk, work)
        sock = os.path.join(work, 'ttyS1.sock')
        sig = os.path.join(work, 'ttyS0.sock')
        drive = getattr(chk, 'card_drive', None)
        board = Board(work, initrd, card, 'socket,id=s1,path=%s,server=on,wait=on' % sock,
                      signals='socket,id=s0,path=%s,server=on,wait=on' % sig,
                      card_drive=drive(card, work) if drive and card else None,
                      card_bus=getattr(chk, 'CARD_BUS', 'sd'))
        ttys1 = bytearray()
        start = time.monotonic()
        log_path = os.path.join(outdir, 'console.log')
        log = open(log_path, 'wb')
        child = board.spawn(timeout=getattr(chk, 'TIMEOUT', BOOT_TIMEOUT))
        child.board = board
        child.logfile_read = log   # only what the board sent
        readers = [threading.Thread(target=read_socket, args=a, daemon=True)
                   for a in ((sock, ttys1, start + BOOT_TIMEOUT),
                             (sig, signal_lines(child), start + BOOT_TIMEOUT))]
        for t in readers:
            t.start()
        try:
            if hasattr(chk, 'drive'):
                chk.drive(child)
            child.expect(rb'board: scenario exit \d+')
            try:
                child.expect(pexpect.EOF, timeout=POWEROFF_TIMEOUT)
            except pexpect.TIMEOUT:
                raise AssertionError('no power-off %d s after the scenario' % POWEROFF_TIMEOUT)
        except (pexpect.TIMEOUT, pexpect.EOF, Silent, AssertionError, TimeoutError) as e:
            log.flush()
            what = {pexpect.TIMEOUT: 'timed out', pexpect.EOF: 'qemu ended'}.get(type(e), str(e))
            raise AssertionError('%s; the console stopped at:\n%s'
                                 % (what, last_lines(log_path))) from None
        finally:
            child.close(force=True)
            board.stop()
            log.close()
        seconds = time.monotonic() - start
        for t in readers:
            t.join(10)
        with open(log_path, 'rb') as f:
            console = f.read()
        with open(os.path.join(outdir, 'ttyS1.bin'), 'wb') as f:
            f.write(ttys1)
        r = Result(name, console, bytes(ttys1), card, seconds)
        for fname, body in r.files.items():
            with open(os.path.join(outdir, os.path.basename(fname)), 'w') as f:
                f.write(body)
        chk.check(r)
        return seconds
    except Exception:
        if card and os.path.exists(card):
            shutil.copy(card, os.path.join(outdir, 'card.img'))
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


def build_initrd(build):
    out = os.path.join(build, 'board', 'initrd.cpio.gz')
    os.makedirs(os.path.dirname(out), exist_ok=True)
    run(os.path.join(HERE, 'mkinitrd.sh'), build, out)
    return out


def boards():
    """The scenarios whose folder has a board of its own (board.sh), with the
    line its first comment says about that board."""
    out = {}
    for d in sorted(os.listdir(SCENARIOS)):
        sh = os.path.join(SCENARIOS, d, 'board.sh')
        if os.path.isfile(sh):
            with open(sh) as f:
                out[d] = f.readline().lstrip('#').strip()
    return out


def board_check(name):
    """The host side of a board's folder: its check.py, or None (a folder
    for hand boots only)."""
    return load_check(name) if os.path.isfile(os.path.join(SCENARIOS, name, 'check.py')) else None


def hand_initrd(base, name, work, menu):
    """The base initramfs with a scenario's board as /scenario, run by
    hand.sh in place of the scenario's steps: periphtest's menu (menu) or
    the shell at once."""
    chk = board_check(name)

    def prepare(d):
        if chk and hasattr(chk, 'prepare'):
            chk.prepare(d)
        shutil.copy(os.path.join(HERE, 'hand.sh'), os.path.join(d, 'run.sh'))
        if menu:
            open(os.path.join(d, 'hand.menu'), 'w').close()
    return scenario_initrd(base, name, work, types.SimpleNamespace(prepare=prepare))


def hand_card(name, work):
    """The card of a board's folder (make_card), or None for a board without one."""
    return make_card(board_check(name), work)


def interactive(build, name, raw=False):
    """Boots with the console on this terminal (leave with Ctrl-A then X),
    translated from GBK unless raw; what the board sends on ttyS1 goes
    decoded to a log that outlives the boot."""
    base = build_initrd(build)
    work = tempfile.mkdtemp(prefix='board-run.')
    logdir = os.path.join(build, 'board', 'run')
    os.makedirs(logdir, exist_ok=True)
    try:
        initrd = hand_initrd(base, name, work, menu=True)
        card = hand_card(name, work)
        sock = os.path.join(work, 'ttyS1.sock')
        line = rs485line.LineLog(os.path.join(logdir, 'ttyS1.log'), os.path.join(logdir, 'ttyS1.bin'))
        reader = threading.Thread(target=read_socket,
                                  args=(sock, line, time.monotonic() + BOOT_TIMEOUT), daemon=True)
        reader.start()
        print('board: what the board sends on RS-485 (ttyS1), decoded: %s\n'
              'board:   (follow it in another window: tail -f %s)' % (line.path, line.path))
        print('board: leave the emulated board with Ctrl-A then X', flush=True)
        try:
            board = Board(work, initrd, card, 'socket,id=s1,path=%s,server=on,wait=on' % sock)
            return board.call(lambda cmd: gbkconsole.run(cmd, raw=raw))
        finally:
            # qemu has gone: the rest of the line is in the socket (or, when
            # qemu never started, the reader waits in vain).
            reader.join(5)
            print('board: ' + line.close(), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', help='ARM build dir (cmake --preset armhf or armel)')
    ap.add_argument('--jobs', type=int, default=os.cpu_count())
    ap.add_argument('--interactive', action='store_true',
                    help='boot once with the console on this terminal')
    ap.add_argument('--raw', action='store_true',
                    help='with --interactive: the console bytes as the board sends them '
                    '(GBK), for a terminal set to GBK')
    ap.add_argument('--prepare', action='store_true',
                    help='only build the initramfs (then run scenarios with --prepared)')
    ap.add_argument('--prepared', action='store_true',
                    help='use the initramfs of an earlier --prepare')
    ap.add_argument('--deb', metavar='FILE',
                    help='periphtest and devcmd from this camtools package instead of the build '
                    '(CAMTOOLS_BOARD_DEB does the same for ctest)')
    ap.add_argument('--list', action='store_true',
                    help='the boards that --interactive boots, each with what is wrong with it')
    ap.add_argument('scenarios', nargs='*', help='default: all of board/scenarios')
    a = ap.parse_args()
    if a.list:
        b = boards()
        w = max(map(len, b))
        print(''.join('%-*s  %s\n' % (w, n, d) for n, d in b.items()), end='')
        return 0
    if not a.build:
        ap.error('--build is needed')
    build = os.path.abspath(a.build)
    if a.deb:
        os.environ['CAMTOOLS_BOARD_DEB'] = os.path.abspath(a.deb)
    need_tools()
    if a.interactive:
        name = a.scenarios[0] if a.scenarios else 'console'
        if name not in boards():
            ap.error('no board %r (the boards: --list)' % name)
        return interactive(build, name, a.raw)
    if a.prepare:
        build_initrd(build)
        return 0
    names = a.scenarios or sorted(d for d in os.listdir(SCENARIOS)
                                  if os.path.isfile(os.path.join(SCENARIOS, d, 'check.py')))
    if a.prepared:
        base = os.path.join(build, 'board', 'initrd.cpio.gz')
    else:
        base = build_initrd(build)
    results = os.path.join(build, 'board', 'results')
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        futs = {}
        for n in names:
            outdir = os.path.join(results, n)
            shutil.rmtree(outdir, ignore_errors=True)
            os.makedirs(outdir)
            futs[pool.submit(boot, base, n, outdir)] = n
        for f in concurrent.futures.as_completed(futs):
            n = futs[f]
            try:
                print('board: %-24s ok   %5.1f s' % (n, f.result()), flush=True)
            except Exception as e:
                failed.append(n)
                print('board: %-24s FAIL %s: %s (see %s)' % (n, type(e).__name__, e,
                      os.path.join(results, n)), flush=True)
    print('board: %d of %d scenarios passed' % (len(names) - len(failed), len(names)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
