import subprocess
import tempfile

from harness import make_vfat_card
from periph import G, V, keys, session, match

CARD_MIB = 16
TIMEOUT = 300
FILLER_MIB = 7


def make_card(path):
    """A 16 MiB vfat card with a 7 MiB file on it, written on the host."""
    make_vfat_card(path, CARD_MIB)
    with tempfile.NamedTemporaryFile() as f:
        f.truncate(FILLER_MIB << 20)
        f.flush()
        subprocess.run(['mcopy', '-i', path, f.name, '::/filler.bin'], check=True)


def drive(child):
    keys(child, 'd')


def check(r):
    [out] = session(r, 0, 1)
    match([b'd\n', G('SD[/dev/mmc11]测试开始.\n'),
           G('磁盘分区大小:'), V(rb'0\.0\d'), G('(G)\n磁盘剩余空间:'), V(rb'0\.0\d'), G('(G)\n'),
           G('磁盘空间不足,请释放磁盘空间,测试需要10(M)磁盘空间\n'),
           G('SD[/dev/mmc11]测试完毕.\n\n')], out, 'key d (card full)')
    assert b'board: /mnt still mounted' not in r.console
    names = [n.lower() for n in r.mdir()]
    assert not any('usbtest' in n for n in names), names
