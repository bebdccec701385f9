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
    # The program syncs the file and drops its pages before the read-back, so
    # every read goes to the card that is gone and gets nothing: the whole
    # 10 MiB count, wherever the pull came (the MiB written before it are
    # dropped from the cache with the rest). The writes after the pull find
    # no FAT to allocate from; the unmount of the gone card works.
    m, kernel = check_card_fault(r, sd_pass_parts('/dev/mmc11', '/dev/mmc11',
                                                  statfs_line(r, 'before'), V(rb'(\d+)')))
    errors = int(m.group(m.lastindex))
    pos = int(r.files['/tmp/pull.pos'])
    assert pos % (1 << 20) == 0, pos       # stopped between two writes
    assert errors == 10 * LOST_MIB, (errors, pos)
    assert re.search(r'^mmc0: card \w+ removed$', kernel, re.M), kernel
    assert 'FAT-fs (mmcblk0): FAT read failed' in kernel, kernel
