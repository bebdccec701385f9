"""Reading a console until something awaited comes, watching for silence."""
import select
import time
from typing import Callable, Optional

from .connection import READ_SIZE, Connection, Gone


class Silent(Exception):
    """Nothing came in time."""


def _readable(conn: Connection, timeout: Optional[float]) -> bool:
    return bool(select.select([conn], [], [], timeout)[0])


class Reader:
    """Reads conn. With silence (seconds), a console that sends nothing for
    that long raises Silent from any read, whatever the read waits for;
    touch() counts as output (a board alive on another line). clock and
    readable are time.monotonic and select's, or a test's."""

    def __init__(self, conn: Connection, silence: Optional[float] = None,
                 clock: Callable[[], float] = time.monotonic,
                 readable: Callable[[Connection, Optional[float]], bool] = _readable) -> None:
        self.conn, self.silence = conn, silence
        self.clock, self.readable = clock, readable
        self.last_output = clock()

    def touch(self) -> None:
        self.last_output = self.clock()

    def read(self, timeout: Optional[float], size: int = READ_SIZE) -> Optional[bytes]:
        """What came within timeout seconds (None: wait as long as it takes):
        None when nothing did, b'' when the far end has gone."""
        while True:
            step = timeout
            if self.silence is not None:
                left = self.silence - (self.clock() - self.last_output)
                if left <= 0:
                    raise Silent('console silent for %d s' % self.silence)
                step = left if timeout is None else min(timeout, left)
            if self.readable(self.conn, step):
                data = self.conn.recv(size)
                self.touch()
                return data
            if timeout is not None and step >= timeout:
                return None
            if timeout is not None:
                timeout -= step

    def until(self, done: Callable[[], bool], limit: float, take: Callable[[bytes], None]) -> None:
        """Reads, giving each piece to take, until done(): Silent when it is
        not done within limit seconds, Gone when the far end goes first."""
        deadline = self.clock() + limit
        while not done():
            left = deadline - self.clock()
            if left <= 0:
                raise Silent('nothing awaited came in %g s' % limit)
            data = self.read(left)
            if data == b'':
                raise Gone('the console closed')
            if data:
                take(data)
