import re

from periph import V, card_fault_drive, check_card_fault, sd_pass_parts, statfs_line

CARD_MIB = 16
LOST_MIB = 1044480     # wrong bytes of a MiB read back as zeros: all but every 256th


def pull(child):
    child.wait_signal('pull', 300)
    child.board.monitor('eject -f sd')


def drive(child):
    card_fault_drive(child, after={'d': pull})


def check(r):
    # The writes after the pull find no FAT to allocate from (the kernel
    # dropped the card's clean cached blocks): the file stays short, the
    # read-back gets zeros and the count says so; the unmount of the gone card
    # works. The first MiB after the pull may still get its clusters (from
    # FAT blocks that stayed cached: seen at pulls after 0, 1 and 2 MiB), so
    # all the MiB after the pull are lost, or all but that one.
    m, kernel = check_card_fault(r, sd_pass_parts('/dev/mmc11', '/dev/mmc11',
                                                  statfs_line(r, 'before'), V(rb'(\d+)')))
    errors = int(m.group(m.lastindex))
    pos = int(r.files['/tmp/pull.pos'])
    assert pos % (1 << 20) == 0, pos       # stopped between two writes
    assert errors in ((9 - (pos >> 20)) * LOST_MIB, (10 - (pos >> 20)) * LOST_MIB), (errors, pos)
    assert re.search(r'^mmc0: card \w+ removed$', kernel, re.M), kernel
    assert 'FAT-fs (mmcblk0): FAT read failed' in kernel, kernel
