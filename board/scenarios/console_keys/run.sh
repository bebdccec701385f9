# The host types on the guest's console, one raw key at a time, as it will
# drive periphtest's menu; the program gets the console as controlling tty.
board_keys_ready
setsid cttyhack sh -c '
  stty raw -echo
  printf "key? "
  k=$(dd bs=1 count=1 2>/dev/null)
  printf "\r\nline? "
  stty sane
  read -r line
  echo "key=[$k] line=[$line]"
  echo "ctty=$(tty)"
'
board_keys_ready_stop
