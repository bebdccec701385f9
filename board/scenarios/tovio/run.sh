# The CUSE control device answers all seven requests of the program.
board_tovio /scenario/tovio.conf
ls -l /dev/tovio | cut -c1-10
tovio_probe
board_show /tmp/tovio.log
