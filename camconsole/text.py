"""The console's bytes as text: GBK decoded incrementally (a character split
across two reads stays whole), bytes that are not GBK shown as \\xNN."""
import codecs
import re

# A terminal control sequence (a shell asking where the cursor is).
CSI = re.compile('\x1b\\[[0-9;?]*[@-~]')


def clean(text: str) -> str:
    """A line as a reader wants it: CR and control sequences taken off."""
    return CSI.sub('', text).replace('\r', '')


class GbkText:
    """GBK bytes in, as they arrive; text out. The first byte of a
    character is held until its second comes (or final)."""

    def __init__(self) -> None:
        self._decoder = codecs.getincrementaldecoder('gbk')('backslashreplace')

    def feed(self, data: bytes, final: bool = False) -> str:
        return self._decoder.decode(data, final)


class Lines:
    """The console as lines of text, CR and control sequences taken off."""

    def __init__(self) -> None:
        self._text = GbkText()
        self.partial = ''

    def feed(self, data: bytes) -> list[str]:
        """The complete lines the data ends; the rest waits in .partial."""
        *lines, self.partial = (self.partial + self._text.feed(data)).split('\n')
        return [clean(line) for line in lines]

    def tail(self) -> str:
        """The line under way (a prompt, say)."""
        return clean(self.partial)
