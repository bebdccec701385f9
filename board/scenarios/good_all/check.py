import re

from periph import (G, V, keys, session, match, loopback_pass, RS485_PASS, rtc_parts,
                    check_rtc, statfs_line, sd_pass_parts, check_pattern, Log, gaps)

CARD_MIB = 32
TIMEOUT = 600

FRAMES = bytes([0xA0, 0x00, 0x00, 0x04, 0x1B, 0x00, 0xAF, 0x10,
                0xA0, 0x00, 0x00, 0x00, 0x0F, 0x00, 0xAF, 0x00])


def drive(child):
    keys(child, '0')


def check(r):
    [out] = session(r, 0, 1)
    m = match([b'0\n', loopback_pass(1), RS485_PASS] + rtc_parts()
              + sd_pass_parts('/dev/mmc11', '/dev/mmc11', statfs_line(r, 'before')),
              out, 'key 0')
    check_rtc(m.group(1), m.group(8))
    assert b'board: /mnt still mounted' not in r.console

    # What left the board on ttyS1, and how the port was set.
    assert r.ttys1 == FRAMES * 5, r.ttys1.hex()
    stty = r.files['/tmp/ttyS1.stty'].replace(';', ' ').split()
    for flag in ['cs8', '-parenb', '-cstopb', '-icanon', '-echo', '-echoe', '-isig', '-opost',
                 '-inpck', '-inlcr', '-igncr', '-icrnl', '-ixon', '-ixoff']:
        assert flag in stty, (flag, stty)
    text = ' '.join(stty)
    assert 'speed 9600 baud' in text and 'min = 0' in text and 'time = 50' in text, text

    log = Log(r.files['/tmp/tovio.log'])
    cycle = ['GPIO_SET pin=30 value=1 -> 0', 'GPIO_GET pin=28 value=0 -> 0',
             'GPIO_SET pin=30 value=0 -> 0', 'GPIO_GET pin=28 value=1 -> 0']
    assert log.shape() == (['GET_BOOT_PARMS -> 0', 'GPIO_DIR_IN pin=28 -> 0',
                            'GPIO_DIR_OUT pin=30 value=0 -> 0'] + cycle * 5
                           + ['GPIO_DIR_OUT pin=38 value=1 -> 0', 'GET_BOOT_PARMS -> 0']), log.shape()
    # Each level held 500 ms before the input is read.
    t = log.times()
    for i in range(3, 23, 2):
        gaps(t[i:i + 2], 0.5, 3, 'alarm read after a level change')

    # The card after power-off: the 10 MiB of the pattern.
    check_pattern(r.mtype('/usbtest.dat'))
