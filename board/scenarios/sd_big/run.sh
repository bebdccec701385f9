# 10 MiB through the real sdhci/vfat stack, as the SD test writes it; the
# card must hold it whole after power-off.
board_sd_nodes /dev/mmc01
mount -t vfat /dev/mmc01 /mnt
t0=$(cut -d' ' -f1 /proc/uptime)
yes 0123456789abcde | head -c 10485760 > /mnt/big.dat
sync
t1=$(cut -d' ' -f1 /proc/uptime)
echo "sd: wrote 10 MiB from $t0 to $t1"
df -k /mnt | tail -1
umount /mnt && echo "sd: unmounted"
