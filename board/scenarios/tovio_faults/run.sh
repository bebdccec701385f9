board_tovio /scenario/tovio.conf
tovio_probe
board_show /tmp/tovio.log
