. /scenario/board.sh
tovio_probe
board_show /tmp/tovio.log
