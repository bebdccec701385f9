import re

CARD_MIB = 64


def check(r):
    m = re.search(r'^rtc: (.*)$', r.text, re.M)
    assert m, 'no rtc line'
    # busybox prints e.g. "Fri Jan  2 03:04:07 2026  0.000000 seconds".
    assert re.match(r'\w{3} Jan  2 03:0[4-5]:\d\d 2026', m.group(1)), m.group(1)
    assert 'ttyS1: 9600\n' in r.text
    assert r.ttys1 == b'hello from ttyS1\n', r.ttys1
    assert 'nls_ascii: loaded\n' in r.text
    assert re.search(r'^/dev/mmc01 /mnt vfat ', r.text, re.M), 'card not mounted as vfat'
    assert 'sd: unmounted\n' in r.text
    assert r.mtype('/board.txt') == b'written on the board\n'
