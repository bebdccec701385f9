#pragma once

#include "commands.hpp"

// Rows with their own payloads: setDebug, motionTest, gdbcfg, WriteSensor,
// ReadSensor, outputOpen, IPZOOMDebug, dspStatus, resetPasswd.
int run_structured(const command& row, int argc, char** argv, cmd_buffers& b);

// Display bits of a setDebug -d value: the last three characters taken
// (of the first three), a '1' right to left for line, function, file.
std::uint32_t debug_display_bits(const char* value);

inline constexpr std::size_t debug_parm_size = 32;
inline constexpr std::size_t motion_testpara_size = 32;
