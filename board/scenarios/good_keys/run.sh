# Keys 2, 5 to a, b, c and n on the good board, checked through the control
# device's event log.
. /scenario/board.sh
board_periphtest
board_show /tmp/tovio.log
