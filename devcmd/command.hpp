// One row of the command table: everything about one command.
#pragma once

#include <cstdint>
#include <string_view>

struct arg_rule;
struct cmd_buffers;
struct command;

// Runs the row's command; returns the exit status.
using command_handler = int (*)(const command& row, int argc, char** argv, cmd_buffers& b);

struct command {
    std::string_view name;
    std::uint8_t match_len;  // leading characters of argv[0] compared
    std::uint32_t code;      // the command word sent (none for local rows)
    command_handler run;
    const arg_rule* rule;    // read by the handlers of the strings path
};
