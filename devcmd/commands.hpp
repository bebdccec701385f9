// The command table, built from commands.def, and the choice of its row.
#pragma once

#include "command.hpp"
#include "handlers.hpp"
#include "rules.hpp"

#include <array>

inline constexpr std::array command_table = {
#define DEVCMD_ROW(name, code, run, rule) \
    command{name, static_cast<std::uint8_t>(sizeof(name) - 1), code, handler::run, &rules::rule},
#define DEVCMD_ROW_PREFIX(name, len, code, run, rule) \
    command{name, len, code, handler::run, &rules::rule},
#include "commands.def"
#undef DEVCMD_ROW
#undef DEVCMD_ROW_PREFIX
};
static_assert(command_table.size() == 96);

// First row whose name argv[0] begins with, over the row's match length.
const command* find_command(std::string_view argv0);
