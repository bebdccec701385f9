# Board 0x21005: alarm input 28 stuck at 1, every GPIO set answered 1, the IR-cut day step refused.
board_tovio /scenario/tovio.conf
