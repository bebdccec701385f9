// The SD card test on a given block device.
#pragma once

#include <cstdint>

// Room for the longest path, the '1' of the mount retry and the NUL.
inline constexpr int SD_PATH_BUF = 12;

// The device node of the board's SD slot.
const char* sd_device_for(std::uint32_t board_id);

// dev_name: a writable path in a buffer with room for one more character;
// the mount retry appends '1' to it in place.
void sd_test_rw(char* dev_name);
