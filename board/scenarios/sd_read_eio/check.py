from periph import G, card_layout, blkdebug_drive, card_fault_drive as drive, check_card_fault

CARD_MIB = 16
CARD_BUS = 'virtio'


def fault_sector(card):
    # In the middle of the first FAT, which statfs reads to count the free
    # clusters (the mount does not read it).
    fat, fat_sectors, _ = card_layout(card)
    return fat + fat_sectors // 2


def card_drive(card, work):
    return blkdebug_drive(card, work, 'read_aio', fault_sector(card))


def check(r):
    _, kernel = check_card_fault(r, [G('SD[/dev/mmc11]测试开始.\n获取硬盘信息失败,Input/output error\n'
                                       'SD[/dev/mmc11]测试完毕.\n\n')])
    sector = fault_sector(r.card)
    assert 'I/O error, dev vda, sector %d op 0x0:(READ)' % sector in kernel, kernel
    assert 'FAT-fs (vda): FAT read failed (blocknr %d)\n' % sector in kernel, kernel
    # Nothing was written: no test file.
    assert not any('usbtest' in n.lower() for n in r.mdir()), r.mdir()
