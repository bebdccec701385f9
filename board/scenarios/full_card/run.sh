# Key d on a card that the host filled: the SD test finds less than 10 MiB
# free, writes nothing and undoes its mount.
. /scenario/board.sh
board_periphtest
grep -q ' /mnt ' /proc/mounts && echo "board: /mnt still mounted"
