from periph import G, card_fault_drive as drive, check_card_fault

CARD_MIB = 16
CARD_BUS = 'virtio'


def card_drive(card, work):
    return 'if=none,id=sd,format=raw,readonly=on,file=' + card


def check(r):
    # The kernel refuses the read-write mount, and the retried node does not
    # exist: the closing line names it.
    check_card_fault(r, [G('SD[/dev/mmc11]测试开始.\n挂载SD盘失败\nSD[/dev/mmc111]测试完毕.\n\n')])
    assert 'ro: 1\n' in r.text
    # busybox's mount, before the program, falls back to read-only.
    assert 'mounted: /dev/mmc11 /mnt vfat ro\n' in r.text, r.text
    assert not any('usbtest' in n.lower() for n in r.mdir()), r.mdir()
