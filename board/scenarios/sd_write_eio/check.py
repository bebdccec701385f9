import re

from periph import (V, card_layout, blkdebug_drive, card_fault_drive as drive, check_card_fault,
                    sd_pass_parts, statfs_line, pattern, file_sectors)

CARD_MIB = 16
CARD_BUS = 'virtio'


def fault_sector(card):
    # In the test file's fourth MiB (the file comes first on a fresh card).
    _, _, data = card_layout(card)
    return data + 3 * 2048


def card_drive(card, work):
    return blkdebug_drive(card, work, 'write_aio', fault_sector(card))


def wrong_bytes(got, want):
    """Bytes that differ, looked at one by one only in the sectors that do."""
    return sum(sum(a != b for a, b in zip(got[i:i + 512], want[i:i + 512]))
               for i in range(0, len(want), 512) if got[i:i + 512] != want[i:i + 512])


def check(r):
    # The program syncs the file, so the write-back fails inside the write
    # phase, and drops its pages, so the read-back reads the card: the lost
    # bytes count as errors. The kernel says so, and the card lacks the bytes
    # of the failed requests (qemu's virtio-blk merges adjacent ones into the
    # one that fails): one run of zeros, from the first of them, over the
    # faulty sector.
    m, kernel = check_card_fault(r, sd_pass_parts('/dev/mmc11', '/dev/mmc11',
                                                  statfs_line(r, 'before'), V(rb'(\d+)')))
    errors = int(m.group(m.lastindex))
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
    # The read-back: the card's bytes up to the page that holds the faulty
    # sector, whose read fails (blkdebug fails reads of it too once a write
    # has tripped it) every time, so each read from there on gets nothing.
    stuck = 512 * sectors.index(fault_sector(r.card)) & ~4095
    assert errors == wrong_bytes(got[:stuck] + bytes(len(got) - stuck), want), (errors, stuck, bad[0])
    assert errors > 0
