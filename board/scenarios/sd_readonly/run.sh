# The SD test on a write-protected card: a read-only drive (qemu's SD card
# refuses one, so the card is on virtio, which tells the kernel).
board_card=vda board_card_fault
echo "ro: $(cat /sys/block/vda/ro)"
