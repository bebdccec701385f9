/*
 * Puts a block node and a new, unmounted volume on the current board, which must keep the volume
 * alive for the returned reference to stay valid.
 */
#include "sd_card.hpp"
#include "board.hpp"

namespace sim {

fat_volume& insert_card(const std::string& node_path)
{
    current().install<block_device>(node_path);
    auto vol = std::make_shared<fat_volume>();
    current().set_filesystem(vol);
    return *vol;
}

} // namespace sim
