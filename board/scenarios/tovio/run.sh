# The CUSE control device answers all seven requests of the program.
. /scenario/board.sh
ls -l /dev/tovio | cut -c1-10
tovio_probe
board_show /tmp/tovio.log
