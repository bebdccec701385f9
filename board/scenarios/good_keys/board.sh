# The good board without a card; key n reports front end 14, IR, motor lens 3, audio, local output.
board_tovio /scenario/tovio.conf
