CARD_MIB = 0
TIMEOUT = 120


def drive(child):
    child.expect(b'key\\? ')
    child.send(b'7')
    child.expect(b'line\\? ')
    child.send(b'abc\r')


def check(r):
    assert 'key=[7] line=[abc]\n' in r.text, r.text
    assert 'ctty=/dev/ttyAMA0\n' in r.text, r.text
