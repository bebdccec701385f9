# Interactive (scripts/run): the good board's control device and card, the
# stand-in command server answering from its reply table, then periphtest's
# menu on the console; a shell after `q`.
board_tovio /scenario/tovio.conf
board_sd_nodes /dev/mmc11
# A bad line of the table is named on the console.
cmdserver -n 0 -q -T /etc/cmdserver-replies.txt >/dev/null &
# The main application's name and threads, for taskShow.
board_threads velmora 4 >/dev/null &
cd /
echo "board: periphtest's menu; q leaves it for the board's shell"
setsid cttyhack periphtest
echo "board: shell (devcmd's names work here: getIp, taskShow, ...)"
echo "board: leave with 'poweroff -f', or Ctrl-A then X"
exec setsid cttyhack sh -l
