# The pulse test, then the SD test on a card only the retried node
# (/dev/mmc011) opens, then again with less than 10 MiB free.
. /scenario/board.sh
mount -t vfat /dev/mmc011 /mnt && echo "statfs before: $(stat -f -c '%s %b %a' /mnt)" && umount /mnt
board_periphtest
grep -q ' /mnt ' /proc/mounts && echo "board: /mnt still mounted"
# The test file of the first run would fit again after its removal: the
# card is filled instead.
mount -t vfat /dev/mmc011 /mnt && rm /mnt/usbtest.dat && dd if=/dev/zero of=/mnt/filler.bin bs=1048576 count=7 2>/dev/null
umount /mnt
board_periphtest
grep -q ' /mnt ' /proc/mounts && echo "board: /mnt still mounted"
mount -t vfat /dev/mmc011 /mnt && echo "statfs after: $(stat -f -c '%s %b %a' /mnt)" && umount /mnt
board_show /tmp/tovio.log
