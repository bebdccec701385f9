#include "sd_card.hpp"
#include "board.hpp"

namespace sim {

fat_volume& insert_card(const std::string& node_path)
{
    current().add_node(node_path, std::make_shared<block_device>());
    auto vol = std::make_shared<fat_volume>();
    current().set_filesystem(vol);
    return *vol;
}

} // namespace sim
