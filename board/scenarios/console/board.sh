# The good board: alarm pairs wired, pins and IR-cut steps working, a 64 MiB card on /dev/mmc11, key n's capabilities set.
board_tovio /scenario/tovio.conf
board_sd_nodes /dev/mmc11
