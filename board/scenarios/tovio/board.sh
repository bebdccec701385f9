# A bare control device: board 0x21001 with only alarm output 30 wired to input 28, nothing else set up.
board_tovio /scenario/tovio.conf
