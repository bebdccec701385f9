# Busybox only: the real pl031, the PCI 16550 as ttyS1, and the vfat card.
echo "rtc: $(hwclock -r -f /dev/rtc)"
stty -F /dev/ttyS1 9600 cs8 -parenb -cstopb raw -echo
echo "ttyS1: $(stty -F /dev/ttyS1 speed)"
printf 'hello from ttyS1\n' > /dev/ttyS1
grep -q '^nls_ascii ' /proc/modules && echo "nls_ascii: loaded"
board_dead_node /dev/mmc01
board_sd_nodes /dev/mmc011
mount -t vfat /dev/mmc01 /mnt 2>/dev/null || echo "sd: /dev/mmc01 does not mount"
mount -t vfat /dev/mmc011 /mnt && grep ' /mnt ' /proc/mounts
echo "written on the board" > /mnt/board.txt
umount /mnt && echo "sd: unmounted"
