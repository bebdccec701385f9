#!/usr/bin/python3
"""The emulated board's initramfs holds the camtools package's programs: the
same bytes as the package's periphtest and devcmd, and its links, not the
build tree's (board/mkinitrd.sh with CAMTOOLS_BOARD_DEB).

    board_root_test.py BUILD_DIR camtools_VERSION_ARCH.deb
"""
import os
import subprocess
import sys
import tempfile
import unittest

BUILD, DEB = (os.path.abspath(a) for a in sys.argv[1:3]) if len(sys.argv) == 3 else (None, None)


def tree(root):
    """path -> bytes or '-> target', under usr/bin."""
    out = {}
    bin_ = os.path.join(root, 'usr', 'bin')
    for n in os.listdir(bin_):
        p = os.path.join(bin_, n)
        if os.path.islink(p):
            out[n] = '-> ' + os.readlink(p)
        else:
            with open(p, 'rb') as f:
                out[n] = f.read()
    return out


class BoardRoot(unittest.TestCase):
    def test_initramfs_has_the_packages_programs(self):
        with tempfile.TemporaryDirectory() as d:
            pkg, initrd = os.path.join(d, 'pkg'), os.path.join(d, 'initrd')
            os.makedirs(initrd)
            subprocess.run(['dpkg-deb', '-x', DEB, pkg], check=True)
            with open(os.path.join(BUILD, 'board', 'initrd.cpio.gz'), 'rb') as f:
                cpio = subprocess.run(['gzip', '-dc'], stdin=f, stdout=subprocess.PIPE,
                                      check=True).stdout
            subprocess.run(['cpio', '--quiet', '-id', '--no-absolute-filenames'], input=cpio,
                           cwd=initrd, check=True)
            want, got = tree(pkg), tree(initrd)
            self.assertEqual(len([v for v in want.values() if v == '-> devcmd']), 96)
            for name, what in want.items():
                with self.subTest(name):
                    self.assertEqual(got.get(name), what)


if __name__ == '__main__':
    if BUILD is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
