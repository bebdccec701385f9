# qemu 7.2's main-loop stall after SD I/O, reproduced: twenty rounds of
# mount, 2 MiB written, unmount, then three 100 ms sleeps timed on the
# guest's own clock (/proc/uptime, 10 ms steps). The times are shown at the
# end: console output during the rounds hides the stall (none in 8 boots
# without the wake), so the harness's silence watch is told that the board
# is alive on ttyS0, every fifth round.
board_sd_nodes /dev/mmc01
i=0
while [ "$i" -lt 20 ]; do
  [ $((i % 5)) = 0 ] && echo "alive: round $i" > /dev/ttyS0
  mount -t vfat /dev/mmc01 /mnt || echo "stall: round $i: mount failed"
  head -c 2097152 /dev/zero > /mnt/round.dat
  umount /mnt || echo "stall: round $i: umount failed"
  for s in 1 2 3; do
    read -r t0 _ < /proc/uptime
    usleep 100000
    read -r t1 _ < /proc/uptime
    echo "stall: sleep $i.$s $t0 $t1" >> /tmp/sleeps
  done
  i=$((i + 1))
done
cat /tmp/sleeps
echo "stall: done"
