// The SD card test on a given block device.
#pragma once

#include <cstddef>
#include <cstdint>

// The nodes of the SD slot.  sd_card_test copies one into its path buffer,
// and the mount retry appends '1' to it in place: the buffer must hold the
// longer node, that '1' and the NUL.
inline constexpr char sd_node[] = "/dev/mmc01";
inline constexpr char sd_node_alt[] = "/dev/mmc11";
inline constexpr int sd_path_buf = 12;
static_assert(sizeof sd_node + 1 <= sd_path_buf && sizeof sd_node_alt + 1 <= sd_path_buf,
              "the path buffer must hold the node, the retry's '1' and the NUL");

// The device node of the board's SD slot.
const char* sd_device_for(std::uint32_t board_id);

// dev_name: a writable path in a buffer with room for one more character;
// the mount retry appends '1' to it in place.
void sd_test_rw(char* dev_name);

// The verify pass, apart so that its cost can be measured beside memcmp.
// A block is sd_block bytes; the reference is its first sd_ref bytes.
inline constexpr std::size_t sd_block = 1024 * 1024;
inline constexpr std::size_t sd_ref = 4096;
void sd_fill_pattern(std::uint8_t* p, std::size_t n, std::uint8_t s);
// Wrong bytes of one block read back, against the reference.
int sd_count_wrong(const std::uint8_t* block, const std::uint8_t* ref);
