# Key 0 on the good board: alarm pair 1, RS-485 on the real ttyS1, the RTC
# on the real pl031, the SD test on the real vfat card (/dev/mmc11).
. /scenario/board.sh
mount -t vfat /dev/mmc11 /mnt && echo "statfs before: $(stat -f -c '%s %b %a' /mnt)" && umount /mnt
board_periphtest
grep -q ' /mnt ' /proc/mounts && echo "board: /mnt still mounted"
stty -F /dev/ttyS1 -a > /tmp/ttyS1.stty 2>/dev/null
board_show /tmp/ttyS1.stty
board_show /tmp/tovio.log
