# The SD test on a card that fails the writes of the test file's fourth
# MiB (EIO from the host: the card is on virtio, as qemu's SD card hides
# host errors).
board_card=vda board_card_fault
