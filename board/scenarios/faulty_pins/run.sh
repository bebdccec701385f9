# Keys 1, b, 6, 5 on the faulty board, and d with no SD node.
. /scenario/board.sh
board_periphtest
board_show /tmp/tovio.log
