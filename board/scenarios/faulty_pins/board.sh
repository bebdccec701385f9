# Alarm input 28 stuck at 1, reset pin 32 reading back inverted, the IR-cut day step refused, no SD card node.
board_tovio /scenario/tovio.conf
