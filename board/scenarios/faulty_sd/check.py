from periph import (G, keys, session, match, statfs_line, size_lines, sd_pass_parts,
                    check_pattern, Log, gaps)

CARD_MIB = 16
TIMEOUT = 600


def drive(child):
    keys(child, '1', 'd')
    keys(child, 'd')


def check(r):
    pulse, sd = session(r, 0, 2)
    match([b'1\n', G('!!!报警输入1,报警输出1测试全部成功!!!\n')], pulse, 'key 1 (pulse test)')
    # The closing line names the node that mounted.
    match([b'd\n'] + sd_pass_parts('/dev/mmc01', '/dev/mmc011', statfs_line(r, 'before')),
          sd, 'key d (mount retry)')
    [full] = session(r, 1, 1)
    sizes, free_m = size_lines(*statfs_line(r, 'after'))
    assert free_m < 10.0, free_m
    match([b'd\n', G('SD[/dev/mmc01]测试开始.\n'), sizes,
           G('磁盘空间不足,请释放磁盘空间,测试需要10(M)磁盘空间\n'),
           G('SD[/dev/mmc011]测试完毕.\n\n')], full, 'key d (card full)')
    assert b'board: /mnt still mounted' not in r.console

    log = Log(r.files['/tmp/tovio.log'])
    shape = log.shape()
    head = ['GET_BOOT_PARMS -> 0', 'GPIO_DIR_IN pin=28 -> 0', 'GPIO_DIR_OUT pin=30 value=0 -> 0']
    assert shape[:3] == head, shape
    idle = 3
    while shape[idle] == 'GPIO_GET pin=28 value=1 -> 0':
        idle += 1
    assert idle - 3 >= 2, shape
    pulses = ['GPIO_SET pin=30 value=%d -> 0' % v for v in (1, 0, 1, 0, 1, 0)]
    assert shape[idle:] == ['GPIO_GET pin=28 value=0 -> 0'] + pulses + ['GET_BOOT_PARMS -> 0'] * 2, shape
    t = log.times()
    gaps(t[3:idle + 1], 1.0, 4, 'pulse test: idle reads')
    assert t[idle] - t[0] >= 3.0, 'input changed before 3 s'
    gaps(t[idle + 1:idle + 7], 0.5, 3, 'pulse test: pulses')

    # On the card: the filler, and no test file (removed before the free check).
    names = [n.lower() for n in r.mdir()]
    assert any(n.endswith('filler.bin') for n in names), names
    assert not any('usbtest' in n for n in names), names
