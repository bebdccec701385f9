# The good board with a 16 MiB card on /dev/mmc11 that has less than 10 MiB free: the SD test stops before writing.
board_tovio /scenario/tovio.conf
board_sd_nodes /dev/mmc11
