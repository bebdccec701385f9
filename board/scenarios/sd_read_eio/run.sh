# The SD test on a card whose first FAT cannot be read (EIO from the host:
# the card is on virtio, as qemu's SD card hides host errors).
board_card=vda board_card_fault
