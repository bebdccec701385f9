"""The console's bytes as text: GBK decoded incrementally (a character split
across two reads stays whole), bytes that are not GBK shown as \\xNN."""
import codecs
import re

# A terminal control sequence (a shell asking where the cursor is).
CSI = re.compile('\x1b\\[[0-9;?]*[@-~]')
# Control characters a terminal would act on (BEL, BS, ESC, C1's CSI...).
CONTROL = re.compile('[\x00-\x09\x0b-\x1f\x7f-\x9f]')

# What is read of one console line, whatever it holds (a floating receive
# line, noise, a spinner): its first LINE_BYTES bytes; the rest is counted
# (the raw transcript keeps it), and of it the last END_BYTES are kept, so
# that a prompt at the line's end is still seen.
LINE_BYTES = 4096
END_BYTES = 128
# How a cut line ends.
MORE = ' [... %d bytes more]'


def clean(text: str) -> str:
    """A line as a reader wants it: CR and control sequences taken off."""
    return CSI.sub('', text).replace('\r', '')


def visible(text: str) -> str:
    """Text for a terminal: control characters as \\xNN, newlines kept."""
    return CONTROL.sub(lambda m: '\\x%02x' % ord(m.group()), text)


class GbkText:
    """GBK bytes in, as they arrive; text out. The first byte of a
    character is held until its second comes (or final)."""

    def __init__(self) -> None:
        self._decoder = codecs.getincrementaldecoder('gbk')('backslashreplace')

    def feed(self, data: bytes, final: bool = False) -> str:
        return self._decoder.decode(data, final)


def _gbk(data: bytes, final: bool) -> str:
    return codecs.getincrementaldecoder('gbk')('backslashreplace').decode(data, final)


class Lines:
    """The console as lines of text, CR and control sequences taken off;
    each line read to its first LINE_BYTES bytes. A newline is never part
    of a GBK character, so lines are cut as bytes and each decoded whole:
    every byte is looked at once, however long its line."""

    def __init__(self) -> None:
        self._head = bytearray()    # the line's first LINE_BYTES bytes
        self._more = 0              # its bytes past them
        self._end = b''             # the last END_BYTES of those
        self._tail = None           # tail() until the line grows
        self.scanned = 0            # bytes looked at: what came, and what tail() decoded
        self.cut = 0                # lines cut to LINE_BYTES

    def feed(self, data: bytes) -> list[str]:
        """The complete lines the data ends; the rest waits for its end."""
        self.scanned += len(data)
        *ends, rest = data.split(b'\n')
        out = []
        for piece in ends:
            self._add(piece)
            out.append(self._line())
        self._add(rest)
        return out

    def _add(self, piece: bytes) -> None:
        if not piece:
            return
        self._tail = None
        room = LINE_BYTES - len(self._head)
        if room > 0:
            self._head += piece[:room]
            if len(piece) <= room:
                return
            piece = piece[room:]
        self._more += len(piece)
        self._end = (self._end + piece[-END_BYTES:])[-END_BYTES:]

    def _line(self) -> str:
        # A cut line drops a character its cut halves.
        text = clean(_gbk(bytes(self._head), final=not self._more))
        if self._more:
            text += MORE % self._more
            self.cut += 1
        self._head, self._more, self._end, self._tail = bytearray(), 0, b'', None
        return text

    def tail(self) -> str:
        """The line under way (a prompt, say); of a long one, its head and
        its last END_BYTES bytes."""
        if self._tail is None:
            self.scanned += len(self._head) + len(self._end)
            text = _gbk(bytes(self._head), final=False)
            if self._more:
                text += MORE % self._more + _gbk(self._end, final=False)
            self._tail = clean(text)
        return self._tail
