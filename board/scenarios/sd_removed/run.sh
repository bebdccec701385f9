# The card pulled out during the SD test: stopped while it holds the test
# file open, periphtest goes on once the kernel has dropped the card.
board_card_pull
board_card_fault
board_show /tmp/pull.pos
