# The good board with a 32 MiB card on /dev/mmc11.
board_tovio /scenario/tovio.conf
board_sd_nodes /dev/mmc11
