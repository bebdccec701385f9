# Keys 1, b, 6, 5 on the faulty board, and d with no SD node.
board_tovio /scenario/tovio.conf
board_periphtest
board_show /tmp/tovio.log
