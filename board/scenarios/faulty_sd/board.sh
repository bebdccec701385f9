# A pulse-test board (0x21000) whose alarm input leaves idle 3 s after its first request; the card mounts only as /dev/mmc011.
board_tovio /scenario/tovio.conf
board_dead_node /dev/mmc01
board_sd_nodes /dev/mmc011
