# A pulse-test board (0x21000) whose alarm input never leaves idle: keys 0 and 1 wait for it without end.
board_tovio /scenario/tovio.conf
