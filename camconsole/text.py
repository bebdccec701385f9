"""The console's bytes as text: GBK decoded incrementally (a character split
across two reads stays whole), bytes that are not GBK shown as \\xNN."""
import codecs
import re
import unicodedata

# A terminal control sequence (a shell asking where the cursor is).
CSI = re.compile('\x1b\\[[0-9;?]*[@-~]')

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


# What a terminal acts on or hides, beyond C0/C1: a bidi override, a line
# separator, a zero-width character.
HIDDEN = ('Cc', 'Cf', 'Zl', 'Zp', 'Cs')


def visible(text: str) -> str:
    """Text for a terminal: control and format characters as \\xNN or
    \\uNNNN, newlines kept."""
    if text.isprintable():
        return text
    return ''.join(c if c == '\n' or unicodedata.category(c) not in HIDDEN
                   else '\\x%02x' % ord(c) if ord(c) < 0x100 else '\\u%04x' % ord(c)
                   for c in text)


def visible_line(text: str) -> str:
    """One line of a board's text as it may be shown: its newlines too as \\x0a."""
    return visible(text).replace('\n', '\\x0a')


class GbkText:
    """GBK bytes in, as they arrive; text out. The first byte of a
    character is held until its second comes (or final)."""

    def __init__(self) -> None:
        self._decoder = codecs.getincrementaldecoder('gbk')('backslashreplace')

    def feed(self, data: bytes, final: bool = False) -> str:
        return self._decoder.decode(data, final)


_DECODER = codecs.getincrementaldecoder('gbk')


def _gbk(data: bytes, final: bool) -> str:
    if final:
        return data.decode('gbk', 'backslashreplace')
    return _DECODER('backslashreplace').decode(data, False)


def _head(data: bytes) -> tuple[str, int]:
    """A cut line's head as text, and the bytes of it not shown: a
    character its cut halves is dropped; a last byte that starts none
    (0x80, 0xFF) is shown."""
    d = _DECODER('backslashreplace')
    text = d.decode(data)
    held = d.getstate()[0]
    if held and not 0x81 <= held[0] <= 0xfe:
        return text + d.decode(b'', True), 0
    return text, len(held)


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
        self._cut = None            # a cut line's head as it ends it, made once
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
        if not self._more:
            text, dropped = _head(bytes(self._head))
            self.scanned += len(self._head)
            self._cut = (clean(text), dropped)
        self._more += len(piece)
        self._end = (self._end + piece[-END_BYTES:])[-END_BYTES:]

    def _cut_head(self) -> str:
        text, dropped = self._cut
        return text + MORE % (self._more + dropped)

    def _line(self) -> str:
        if self._more:
            text = self._cut_head()
            self.cut += 1
        else:
            text = clean(_gbk(bytes(self._head), final=True))
        self._head, self._more, self._end, self._tail, self._cut = bytearray(), 0, b'', None, None
        return text

    def tail(self) -> str:
        """The line under way (a prompt, say); of a long one, its head and
        its last END_BYTES bytes."""
        if self._tail is None:
            if self._more:
                self.scanned += len(self._end)
                self._tail = self._cut_head() + clean(_gbk(self._end, final=False))
            else:
                self.scanned += len(self._head)
                self._tail = clean(_gbk(bytes(self._head), final=False))
        return self._tail
