"""Host side of the periphtest scenarios: driving the menu on the board's
console and the console texts as GBK bytes, with patterns for the parts that
vary (speeds, clock readings)."""
import os
import re
import struct

import pexpect

KEY_TIMEOUT = 300        # the longest key (0) takes about a minute on a busy host


def G(text):
    return text.encode('gbk')


PROMPT = G('\n请选择测试项(默认值=0): ')


def keys(child, *keys, after=None):
    """One periphtest session: each key at its prompt once the program reads
    the console (its echo off: it echoes the key once), then q. after: a
    function per key, called once the key is sent."""
    child.expect_exact(b'board: periphtest start', timeout=KEY_TIMEOUT)
    for k in list(keys) + ['q']:
        child.expect_exact(PROMPT[1:], timeout=KEY_TIMEOUT)
        child.send_when_ready(k.encode() + b'\r', KEY_TIMEOUT)
        if after and k in after:
            after[k](child)
    child.expect(rb'board: periphtest exit \d+', timeout=KEY_TIMEOUT)


class V:
    """A varying part of an expected output: a regex (bytes)."""
    def __init__(self, rx):
        self.rx = rx


def match(parts, actual, what):
    rx = b''.join(p.rx if isinstance(p, V) else re.escape(p) for p in parts)
    m = re.fullmatch(rx, actual, re.S)
    if not m:
        want = b''.join(p.rx if isinstance(p, V) else p for p in parts)
        raise AssertionError('%s:\n--- expected (GBK, patterns as is)\n%s\n--- got\n%s'
                             % (what, want.decode('gbk', 'replace'),
                                actual.decode('gbk', 'replace')))
    return m


def lines(console):
    """The console as the board's programs wrote it: the guest's tty and the
    host's pty each turn a newline into CR LF."""
    return re.sub(rb'\r+\n', b'\n', console)


def sessions(console):
    """The periphtest sessions of a boot: for each, the output after every
    prompt (the echoed key, the newline and what the key printed)."""
    text = lines(console)
    out = []
    for s in re.findall(rb'board: periphtest start\n(.*?)board: periphtest exit (\d+)\n',
                        text, re.S):
        body, status = s
        head, *chunks = body.split(PROMPT)
        out.append({'head': head, 'chunks': chunks, 'status': int(status)})
    return out


CONSOLE_FDS = ['0:/dev/ttyAMA0', '1:/dev/ttyAMA0', '2:/dev/ttyAMA0']


def check_waits(r):
    """At every prompt periphtest held the console alone (no descriptor left
    open by a test) and nothing was mounted on /mnt; one wait per prompt."""
    waits = r.files['/tmp/ready.log'].splitlines()
    for w in waits:
        m = re.fullmatch(r'ready \d+ \d+ fds(.*) mnt=(\w+)', w)
        assert m and m.group(1).split() == CONSOLE_FDS and m.group(2) == 'free', w
    assert len(waits) == sum(len(s['chunks']) for s in sessions(r.console)), waits


def session(r, i, nkeys):
    s = sessions(r.console)
    assert len(s) > i, 'periphtest session %d missing' % i
    s = s[i]
    assert s['status'] == 0, 'periphtest exit %d' % s['status']
    assert s['head'].startswith(G('*' * 50 + '\n*           VANTORIUM IPC 外设测试程序           *\n')), s['head']
    assert len(s['chunks']) == nkeys + 1, [c[:40] for c in s['chunks']]
    assert s['chunks'][-1] == b'q\n', s['chunks'][-1]
    check_waits(r)
    return s['chunks'][:-1]


# Texts of the tests on a working board.

def loopback_pass(pair):
    return G('报警输入%u,报警输出%u测试成功.\n' % (pair, pair) * 5
             + '\n================报警输入%u,报警输出%u测试结束================\n' % (pair, pair)
             + '!!!报警输入%u,报警输出%u测试全部成功!!!\n' % (pair, pair))


RS485_PASS = G('485设备打开成功.\n==============485测试开始==============\n'
               + 'RS485发送成功....\n' * 5
               + '==============485测试完毕==============\n测试总计:错误次数0\n!!!485测试全部成功!!!\n')

RTC_READING = rb'(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\n'


def rtc_parts():
    return [G('\n############RTC测试开始##############\n'), V(b'((?:' + RTC_READING + b'){6})'),
            V(b'(' + re.escape(G('rtc测试成功\n')) + b'|' + re.escape(G('RTC测试失败\n')) + b')')]


def check_rtc(readings, verdict):
    """Six readings about a second apart on the fixed RTC base, and the verdict
    the program's own rule gives for them; the board's clock must pass."""
    import datetime
    ts = [datetime.datetime(*map(int, m)) for m in re.findall(RTC_READING, readings)]
    assert len(ts) == 6, readings
    start = datetime.datetime(2026, 1, 2, 3, 4, 5)
    assert 0 <= (ts[0] - start).total_seconds() < 600, ts[0]
    steps = [(b - a).total_seconds() for a, b in zip(ts, ts[1:])]
    assert all(s in (1, 2) for s in steps), steps
    first, sixth = ts[0].second, ts[5].second
    if sixth <= first:
        sixth += 60
    ok = sixth - first in (5, 6)
    assert verdict == G('rtc测试成功\n' if ok else 'RTC测试失败\n'), (verdict, ts)
    assert ok, 'the RTC did not advance 5 or 6 s: %s' % ts


def statfs_line(r, tag):
    """'bsize blocks bavail' that the guest printed as 'statfs TAG: ...'."""
    m = re.search(rb'statfs ' + tag.encode() + rb': (\d+) (\d+) (\d+)\n', lines(r.console))
    assert m, 'no statfs line ' + tag
    return tuple(int(x) for x in m.groups())


def size_lines(bsize, blocks, bavail):
    """The two size lines, with the program's arithmetic (each /1024 a
    multiplication by 2^-10, in its order)."""
    k = 0.0009765625
    bs = bsize * k
    total_g = (bs * (blocks * k)) * k
    free_m = bs * (bavail * k)
    return G('磁盘分区大小:%4.2f(G)\n磁盘剩余空间:%4.2f(G)\n' % (total_g, free_m * k)), free_m


SPEED = rb'[ \d]\d*\.\d\d'


def sd_pass_parts(node, closing_node, statfs, errors=b'0'):
    """The SD test's lines on a card that mounts; errors: the count (bytes,
    or a V pattern)."""
    sizes, free_m = size_lines(*statfs)
    assert free_m >= 10.0, free_m
    return [G('SD[%s]测试开始.\n' % node), sizes,
            b'#' * 10, G('\n磁盘写入速度:'), V(SPEED), G('(M/S)\n'),
            b'#' * 10, G('\n磁盘读取速度:'), V(SPEED), G('(M/S)\n'),
            G('\nSD盘完成10(M)读写数据测试,错误数据'), errors, G('(8bit)\n\n'),
            G('SD[%s]测试完毕.\n\n' % closing_node)]


def pattern(s):
    return bytes((s + i) & 0xff for i in range(256)) * 4096 * 10


def check_pattern(data):
    assert len(data) == 10485760, len(data)
    assert data == pattern(data[0]), 'usbtest.dat is not the pattern from %d' % data[0]


class Log:
    """The daemon's event log: (seconds, request, fields, result) per line."""
    LINE = re.compile(r'(\d+\.\d{6}) (\S+) (.*?)-> (-?\d+)$')

    def __init__(self, text):
        self.events = []
        for l in text.splitlines():
            m = self.LINE.match(l)
            assert m, 'bad log line %r' % l
            f = dict(kv.split('=', 1) for kv in m.group(3).split())
            self.events.append((float(m.group(1)), m.group(2),
                                {k: int(v) for k, v in f.items()}, int(m.group(4))))

    def shape(self):
        """Each request as 'NAME pin=.. value=.. -> r', without the time. The
        value of GPIO_DIR_IN is whatever the caller left in the record."""
        return ['%s%s -> %d' % (n, ''.join(' %s=%d' % kv for kv in f.items()
                                          if not (n == 'GPIO_DIR_IN' and kv[0] == 'value')), r)
                for _, n, f, r in self.events]

    def times(self):
        return [t for t, _, _, _ in self.events]


def gaps(times, lo, hi, what):
    """Every gap between successive times in [lo, hi) seconds."""
    for a, b in zip(times, times[1:]):
        assert lo <= b - a < hi, '%s: gap %.3f s not in [%g, %g)' % (what, b - a, lo, hi)


def check_keys(r, keys, texts, events):
    """One session of keys: each key's text, then the control device's events
    of them all, in order. Returns the event log for the timing checks."""
    outs = session(r, 0, len(keys))
    for k, out in zip(keys, outs):
        match([k.encode() + b'\n', texts[k]], out, 'key ' + k)
    log = Log(r.files['/tmp/tovio.log'])
    assert log.shape() == sum((events[k] for k in keys), []), log.shape()
    return log


# A faulty card under the SD test (lib.sh's board_card_fault): key d, then h
# to show that the menu still works.

def card_layout(card):
    """(first sector of the first FAT, its sectors, first data sector) of a
    FAT12/16 card image."""
    b = open(card, 'rb').read(512)
    bps, _, reserved, fats, root = struct.unpack_from('<HBHBH', b, 11)
    fat_sectors = struct.unpack_from('<H', b, 22)[0]
    return reserved, fat_sectors, reserved + fats * fat_sectors + root * 32 // bps


def file_sectors(card, name):
    """The card sector of each 512-byte piece of the root directory's file
    name (its 11-byte directory form), along its FAT16 chain."""
    with open(card, 'rb') as f:
        b = f.read()
    bps, per_cluster, reserved, fats, root = struct.unpack_from('<HBHBH', b, 11)
    fat_sectors = struct.unpack_from('<H', b, 22)[0]
    root_at = (reserved + fats * fat_sectors) * bps
    data = reserved + fats * fat_sectors + root * 32 // bps
    entries = [b[root_at + 32 * i:root_at + 32 * i + 32] for i in range(root)]
    [cluster] = [struct.unpack_from('<H', e, 26)[0] for e in entries if e[:11] == name]
    sectors = []
    while 2 <= cluster < 0xFFF8:
        first = data + (cluster - 2) * per_cluster
        sectors.extend(range(first, first + per_cluster))
        cluster = struct.unpack_from('<H', b, reserved * bps + 2 * cluster)[0]
    return sectors


def blkdebug_drive(card, work, event, sector):
    """The card's -drive with EIO on every request of event (read_aio,
    write_aio) that covers sector, reported to the guest."""
    conf = os.path.join(work, 'blkdebug.conf')
    with open(conf, 'w') as f:
        f.write('[inject-error]\nevent = "%s"\nerrno = "5"\nsector = "%d"\n' % (event, sector))
    return 'if=none,id=sd,format=raw,rerror=report,werror=report,file=blkdebug:%s:%s' % (conf, card)


def card_fault_drive(child, after=None):
    keys(child, 'd', 'h', after=after)


def check_card_fault(r, d_parts):
    """Key d's output, then key h printing the menu of the start-up; nothing
    mounted or held open at the prompts (session). The kernel's lines."""
    d, h = session(r, 0, 2)
    m = match([b'd\n'] + d_parts, d, 'key d')
    menu = re.search(rb'BUILD: [^\n]*\n(.*)', sessions(r.console)[0]['head'], re.S).group(1)
    assert h == b'h\n' + menu, h
    assert b'board: /mnt still mounted' not in r.console
    return m, r.files['/tmp/kernel.log']
