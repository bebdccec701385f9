import re

from periph import (card_layout, blkdebug_drive, card_fault_drive as drive, check_card_fault,
                    sd_pass_parts, statfs_line, pattern, file_sectors)

CARD_MIB = 16
CARD_BUS = 'virtio'


def fault_sector(card):
    # In the test file's fourth MiB (the file comes first on a fresh card).
    _, _, data = card_layout(card)
    return data + 3 * 2048


def card_drive(card, work):
    return blkdebug_drive(card, work, 'write_aio', fault_sector(card))


def check(r):
    # The writes go to the page cache and the read-back reads them there; the
    # write-back at the unmount fails, and nothing tells the program: by its
    # design it neither syncs nor looks at the unmount's result. Its report
    # is the pass of a good card.
    _, kernel = check_card_fault(r, sd_pass_parts('/dev/mmc11', '/dev/mmc11',
                                                  statfs_line(r, 'before')))
    # The kernel says so, and the card lacks the bytes of the failed requests
    # (qemu's virtio-blk merges adjacent ones into the one that fails): one
    # run of zeros, from the first of them, over the faulty sector.
    failed = [int(s) for s in re.findall(r'I/O error, dev vda, sector (\d+) op 0x1:\(WRITE\)', kernel)]
    assert failed, kernel
    sectors = file_sectors(r.card, b'USBTEST DAT')
    got = r.mtype('/usbtest.dat')
    assert len(got) == 10 << 20 and len(sectors) >= 20480, (len(got), len(sectors))
    # The pattern's start byte, from the first piece that reached the card.
    kept = next((i for i in range(0, len(got), 512) if got[i:i + 512] != bytes(512)), 0)
    want = pattern((got[kept] - kept) & 0xff)
    bad = [i for i in range(20480) if got[512 * i:512 * i + 512] != want[512 * i:512 * i + 512]]
    assert bad, 'the card holds the whole pattern'
    assert bad == list(range(bad[0], bad[-1] + 1)), 'more than one lost run'
    assert got[512 * bad[0]:512 * bad[-1] + 512] == bytes(512 * len(bad)), 'the lost run is not zeros'
    assert sectors.index(min(failed)) == bad[0], (bad[0], failed)
    assert all(sectors.index(s) in bad for s in failed + [fault_sector(r.card)]), (bad, failed)
