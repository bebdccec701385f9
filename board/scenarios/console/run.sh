# Interactive (board/run): the good board's control device, the stand-in
# command server, then periphtest's menu on the console; a shell after `q`.
board_tovio /scenario/tovio.conf
cd /
if command -v cmd_server >/dev/null; then
  cmd_server &
fi
if command -v periphtest >/dev/null; then
  setsid cttyhack periphtest
fi
echo "board: shell; leave with 'poweroff -f' or Ctrl-A then X"
exec setsid cttyhack sh -l
