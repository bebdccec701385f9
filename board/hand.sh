# A scenario's board by hand (scripts/run, the station's emulated line): the
# board of /scenario/board.sh, the stand-in command server and velmora's
# threads, then periphtest's menu (with /scenario/hand.menu) and a shell.
. /scenario/board.sh
# The stand-in command server answers from its reply table; a bad line of
# the table is named on the console.
cmdserver -n 0 -q -T /etc/cmdserver-replies.txt >/dev/null &
board_threads velmora 4 >/dev/null &
cd /
if [ -e /scenario/hand.menu ]; then
  echo "board: $(head -1 /scenario/board.sh | sed 's/^# *//')"
  echo "board: periphtest's menu; q leaves it for the board's shell"
  setsid cttyhack periphtest
  echo "board: shell (devcmd's names work here: getIp, taskShow, ...)"
  echo "board: leave with 'poweroff -f', or Ctrl-A then X"
fi
exec setsid cttyhack sh -l
