import re

CARD_MIB = 0

PROBE = """GET_BOOT_PARMS r=0 errno=0
board_id=0x21001 byte255=0
GPIO_DIR_OUT 30 0 r=0 errno=0
GPIO_DIR_IN 28 r=0 errno=0
GPIO_SET 30 1 r=0 errno=0
GPIO_GET 28 r=0 errno=0
pin=28 value=0
ICR_DAY 10 r=0 errno=0
ICR_NIGHT 10 r=0 errno=0
UNKNOWN 0x4004680F r=-1 errno=25
"""

EVENTS = [
    'GET_BOOT_PARMS -> 0',
    'GPIO_DIR_OUT pin=30 value=0 -> 0',
    'GPIO_DIR_IN pin=28 value=0 -> 0',
    'GPIO_SET pin=30 value=1 -> 0',
    'GPIO_GET pin=28 value=0 -> 0',
    'ICR_DAY steps=10 -> 0',
    'ICR_NIGHT steps=10 -> 0',
    'UNKNOWN code=0x4004680f -> -25',
]


def check(r):
    assert 'crw-rw-rw-\n' in r.text, 'no /dev/tovio 0666'
    assert PROBE in r.text, r.text
    log = r.files['/tmp/tovio.log'].splitlines()
    stamps = [float(l.split(' ', 1)[0]) for l in log]
    assert [l.split(' ', 1)[1] for l in log] == EVENTS, log
    assert stamps == sorted(stamps)
