CARD_MIB = 0

PROBE = """GET_BOOT_PARMS r=0 errno=0
board_id=0x21005 byte255=0
GPIO_DIR_OUT 30 0 r=0 errno=0
GPIO_DIR_IN 28 r=0 errno=0
GPIO_SET 30 1 r=1 errno=0
GPIO_GET 28 r=0 errno=0
pin=28 value=1
ICR_DAY 10 r=-1 errno=5
ICR_NIGHT 10 r=0 errno=0
"""


def check(r):
    assert PROBE in r.text, r.text
    events = [l.split(' ', 1)[1] for l in r.files['/tmp/tovio.log'].splitlines()]
    assert events[4] == 'GPIO_GET pin=28 value=1 -> 0', events
    assert events[3] == 'GPIO_SET pin=30 value=1 -> 1', events
    assert events[5] == 'ICR_DAY steps=10 -> -5', events
