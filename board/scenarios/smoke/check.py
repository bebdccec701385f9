import datetime
import re

CARD_MIB = 64


def check(r):
    m = re.search(r'^rtc: (.*)$', r.text, re.M)
    assert m, 'no rtc line'
    # busybox prints e.g. "Fri Jan  2 03:04:07 2026  0.000000 seconds".
    t = datetime.datetime.strptime(m.group(1).split('  0.')[0], '%a %b %d %H:%M:%S %Y')
    # The RTC starts at the fixed base when qemu starts and then keeps time.
    assert 0 <= (t - datetime.datetime(2026, 1, 2, 3, 4, 5)).total_seconds() < 120, t
    assert 'ttyS1: 9600\n' in r.text
    assert r.ttys1 == b'hello from ttyS1\n', r.ttys1
    assert 'nls_ascii: loaded\n' in r.text
    assert 'sd: /dev/mmc01 does not mount\n' in r.text
    assert re.search(r'^/dev/mmc011 /mnt vfat ', r.text, re.M), 'card not mounted as vfat'
    assert 'sd: unmounted\n' in r.text
    assert r.mtype('/board.txt') == b'written on the board\n'
