CARD_MIB = 0
TIMEOUT = 120


def drive(child):
    # Each once the program reads: dd in raw mode, then sh's read after
    # `stty sane` (typed earlier, the line would arrive raw, without its end).
    child.expect(b'key\\? ')
    child.send_when_ready(b'7', 60)
    child.expect(b'line\\? ')
    child.send_when_ready(b'abc\r', 60)


def check(r):
    assert 'key=[7] line=[abc]\n' in r.text, r.text
    assert 'ctty=/dev/ttyAMA0\n' in r.text, r.text
