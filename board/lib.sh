# Helpers for scenario scripts in the guest (sourced by init as /etc/board.sh).

# Waits up to $2 (default 10) seconds for path $1.
board_wait() {
  n=0
  while [ ! -e "$1" ]; do
    n=$((n + 1))
    [ "$n" -gt "$(( ${2:-10} * 10 ))" ] && { echo "board: no $1"; return 1; }
    usleep 100000
  done
}

# Gives the SD card (the whole mmcblk0, or $board_card: vda for a card on
# virtio) the node names the program expects:
#   board_sd_nodes /dev/mmc01 [/dev/mmc011 ...]
board_sd_nodes() {
  board_wait /sys/block/${board_card:-mmcblk0}/dev || return 1
  devno=$(cat /sys/block/${board_card:-mmcblk0}/dev)
  for node in "$@"; do
    rm -f "$node"
    mknod "$node" b "${devno%%:*}" "${devno##*:}"
  done
}

# A node name that exists but opens no card (ENXIO), for the mount retry:
#   board_dead_node /dev/mmc01
board_dead_node() {
  rm -f "$1"
  mknod "$1" b 179 255
}

# Starts the control-device daemon with a scenario file; its event log goes
# to $2 (default /tmp/tovio.log).
board_tovio() {
  rm -f "${2:-/tmp/tovio.log}"
  tovio_cuse -s "${1:-/dev/null}" -l "${2:-/tmp/tovio.log}" &
  board_tovio_pid=$!
  board_wait /dev/tovio 20 || return 1
  chmod 0666 /dev/tovio
}

# Stops the daemon of board_tovio (a scenario may then start another board).
board_tovio_stop() {
  [ -n "$board_tovio_pid" ] || return 0
  kill "$board_tovio_pid"
  wait "$board_tovio_pid" 2>/dev/null
  board_tovio_pid=
  n=0
  while [ -e /dev/tovio ] && [ "$n" -lt 100 ]; do n=$((n + 1)); usleep 100000; done
}

# Tells the harness on ttyS0, with a line "ready PID READS", each time a
# program with the console as its controlling tty waits for input: asleep
# in read(0), in select of descriptor 0 alone (periphtest's readline, after
# its terminal switch) or in poll of one descriptor (the shell's read). READS, its count of read calls, tells one wait
# from the next. Each wait is logged in /tmp/ready.log with the program's
# open descriptors and whether /mnt is mounted. Until board_keys_ready_stop.
board_keys_ready() {
  (
    exec 3>/dev/ttyS0
    stty -F /dev/ttyS0 115200 raw -echo
    # tty_nr of /proc/PID/stat: major * 256 + minor.
    IFS=: read -r major minor < /sys/class/tty/ttyAMA0/dev
    console=$((major * 256 + minor))
    last=
    while :; do
      for d in /proc/[0-9]*; do
        read -r _ _ state _ _ _ tty _ < "$d/stat" || continue
        [ "$tty" = "$console" ] && [ "$state" = S ] || continue
        read -r nr a1 a2 _ < "$d/syscall" || continue
        # read; _newselect, pselect6, pselect6_time64; poll, ppoll, ppoll_time64
        case "$nr $a1 $a2" in
          "3 0x0 "*|"142 0x1 "*|"335 0x1 "*|"413 0x1 "*|"168 "*" 0x1"|"336 "*" 0x1"|"414 "*" 0x1") ;;
          *) continue ;;
        esac
        reads=
        while read -r k v; do [ "$k" = syscr: ] && reads=$v && break; done < "$d/io"
        [ "${d#/proc/} $reads" = "$last" ] && continue
        last="${d#/proc/} $reads"
        # What the program holds while it waits, for the checks.
        fds=
        for f in "$d"/fd/*; do fds="$fds ${f##*/}:$(readlink "$f")"; done
        grep -q ' /mnt ' /proc/mounts && mnt=mounted || mnt=free
        echo "ready $last fds$fds mnt=$mnt" >> /tmp/ready.log
        echo "ready $last" >&3
      done
      usleep 20000
    done
  ) 2>/dev/null &
  board_keys_ready_pid=$!
}

board_keys_ready_stop() {
  [ -n "$board_keys_ready_pid" ] || return 0
  kill "$board_keys_ready_pid"
  wait "$board_keys_ready_pid" 2>/dev/null
  board_keys_ready_pid=
}

# periphtest on the console as its controlling tty, until the host types q
# (each key once periphtest waits for it: board_keys_ready).
board_periphtest() {
  board_keys_ready
  echo "board: periphtest start"
  setsid cttyhack periphtest
  echo "board: periphtest exit $?"
  board_keys_ready_stop
  board_show /tmp/ready.log
}

# periphtest's SD test (key d, then h) on the good board (0x21001:
# /dev/mmc11) with a faulty card ($board_card, default mmcblk0). The
# kernel's lines go to /tmp/kernel.log, not between the program's.
board_card_fault() {
  echo defaults > /tmp/good.conf
  board_tovio /tmp/good.conf
  board_sd_nodes /dev/mmc11 || return 1
  dmesg -c > /dev/null
  dmesg -n 1
  if mount -t vfat /dev/mmc11 /mnt; then
    echo "mounted: $(grep ' /mnt ' /proc/mounts | cut -d' ' -f1-4 | cut -d, -f1)"
    echo "statfs before: $(stat -f -c '%s %b %a' /mnt 2>&1)"
    umount /mnt
  fi
  board_periphtest
  grep -q ' /mnt ' /proc/mounts && echo "board: /mnt still mounted"
  dmesg | sed 's/^\[[ 0-9.]*\] //' > /tmp/kernel.log
  board_show /tmp/kernel.log
}

# Pulls the card out under periphtest's SD test: once the program holds
# /mnt/usbtest.dat open, stops it, tells the harness "pull POS" (the file
# position) on ttyS0, waits for the card to be gone and lets the program go on.
board_card_pull() {
  (
    while :; do
      for pid in $(pidof periphtest); do
        for f in /proc/"$pid"/fd/*; do
          [ "$(readlink "$f")" = /mnt/usbtest.dat ] || continue
          kill -STOP "$pid"
          while read -r k v; do [ "$k" = pos: ] && break; done < /proc/"$pid"/fdinfo/"${f##*/}"
          echo "$v" > /tmp/pull.pos
          echo "pull $v" > /dev/ttyS0
          board_wait_gone /sys/block/mmcblk0 30
          kill -CONT "$pid"
          exit 0
        done
      done
      usleep 20000
    done
  ) 2>/dev/null &
}

# Waits up to $2 (default 10) seconds for path $1 to be gone.
board_wait_gone() {
  n=0
  while [ -e "$1" ]; do
    n=$((n + 1))
    [ "$n" -gt "$(( ${2:-10} * 10 ))" ] && { echo "board: $1 still there"; return 1; }
    usleep 100000
  done
}

# Prints a guest file between markers the host harness cuts out.
board_show() {
  echo "==== begin $1 ===="
  cat "$1"
  echo "==== end $1 ===="
}

board_poweroff() {
  echo "board: sync"
  sync
  echo "board: umount"
  umount -a -r 2>/dev/null
  echo "board: poweroff"
  poweroff -f
}
