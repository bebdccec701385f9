// The SD card slot on the simulated board: the card's block node and its
// FAT volume (fat_volume.hpp).
#pragma once

#include "device.hpp"
#include "fat_volume.hpp"

#include <string>

namespace sim {

class block_device : public device {
public:
    mode_t mode() const override { return S_IFBLK | 0660; }
};

// A card in the slot: a block node at node_path and its volume.
fat_volume& insert_card(const std::string& node_path = "/dev/mmc11");

} // namespace sim
