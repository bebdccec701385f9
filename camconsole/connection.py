"""Ways to a board's console. Each gives fileno() (for poll), recv() (what
has come; b'' once the far end has gone), send(data) (Gone when it has),
send_some(data) (what of data goes now, never waiting: for an event loop)
and close()."""
import errno
import fcntl
import os
import select
import socket
import subprocess
import tty
from typing import Protocol, Sequence

READ_SIZE = 65536
# How long a port may refuse what is written before it counts as gone.
SEND_LIMIT = 30


class Gone(Exception):
    """The console's far end has gone."""


class Connection(Protocol):
    def fileno(self) -> int: ...
    def recv(self, size: int = READ_SIZE) -> bytes: ...
    def send(self, data: bytes) -> None: ...
    def send_some(self, data: bytes) -> int: ...
    def close(self) -> None: ...


class SocketConnection:
    """A tcp or unix socket."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def fileno(self) -> int:
        return self.sock.fileno()

    def recv(self, size: int = READ_SIZE) -> bytes:
        try:
            return self.sock.recv(size)
        except (ConnectionResetError, BrokenPipeError):
            return b''

    def send(self, data: bytes) -> None:
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise Gone(str(e))

    def send_some(self, data: bytes) -> int:
        try:
            return self.sock.send(data, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return 0
        except OSError as e:
            raise Gone(str(e))

    def close(self) -> None:
        self.sock.close()


class SerialConnection:
    """A serial device (a USB adapter) at a speed."""

    def __init__(self, dev: str, speed: int) -> None:
        import serial   # python3-serial; only a serial console needs it
        self.error = serial.SerialException
        self.port = serial.Serial(dev, speed, timeout=0)

    def fileno(self) -> int:
        return self.port.fileno()

    # The port's own descriptor, not pyserial's read and write: they select(),
    # which fails on a descriptor above 1023 (a station of hundreds of consoles).
    def recv(self, size: int = READ_SIZE) -> bytes:
        try:
            return os.read(self.port.fd, size)
        except OSError:
            return b''    # an unplugged adapter: readable, then no data

    def send(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                try:
                    view = view[os.write(self.port.fd, view):]
                except BlockingIOError:
                    p = select.poll()
                    p.register(self.port.fd, select.POLLOUT)
                    if not p.poll(SEND_LIMIT * 1000):
                        raise Gone('the port took nothing in %d s' % SEND_LIMIT)
        except OSError as e:
            raise Gone(str(e))

    def send_some(self, data: bytes) -> int:
        # pyserial opens the port without blocking.
        try:
            return os.write(self.port.fd, data)
        except BlockingIOError:
            return 0
        except OSError as e:
            raise Gone(str(e))

    def close(self) -> None:
        self.port.close()


class PtyConnection:
    """A command (qemu) on a pseudo-terminal of its own, in a session of its
    own: a signal to this terminal's processes reaches it only through us.
    The terminal is raw before the command starts, so that nothing sent
    early is echoed or turned into a signal; the command then sets the modes
    it wants. OSError when the command does not start."""

    def __init__(self, cmd: Sequence[str]) -> None:
        self.master, slave = os.openpty()
        try:
            tty.setraw(slave)
            self.proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave,
                                         start_new_session=True)
        except BaseException:
            os.close(self.master)
            raise
        finally:
            os.close(slave)

    def fileno(self) -> int:
        return self.master

    def recv(self, size: int = READ_SIZE) -> bytes:
        try:
            return os.read(self.master, size)
        except OSError as e:
            if e.errno != errno.EIO:    # EIO: every holder of the other side has gone
                raise
            return b''

    def send(self, data: bytes) -> None:
        try:
            while data:
                data = data[os.write(self.master, data):]
        except OSError as e:
            raise Gone(str(e))

    def send_some(self, data: bytes) -> int:
        # Not blocking for this write only: recv() and send() keep theirs.
        flags = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            return os.write(self.master, data)
        except BlockingIOError:
            return 0
        except OSError as e:
            raise Gone(str(e))
        finally:
            fcntl.fcntl(self.master, fcntl.F_SETFL, flags)

    def wait(self) -> int:
        return self.proc.wait()

    def close(self) -> None:
        """Ends the command if it still runs (TERM, then KILL after 10 s)."""
        if self.master < 0:
            return
        try:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            os.close(self.master)
            self.master = -1


def open_console(address: str) -> Connection:
    """/dev/ttyUSB0@115200, tcp:HOST:PORT or unix:PATH."""
    if address.startswith('tcp:'):
        host, _, port = address[4:].rpartition(':')
        s = socket.create_connection((host, int(port)), timeout=30)
        s.settimeout(None)
        return SocketConnection(s)
    if address.startswith('unix:'):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(address[5:])
        except OSError:
            s.close()
            raise
        return SocketConnection(s)
    dev, _, speed = address.partition('@')
    return SerialConnection(dev, int(speed or 115200))
