#include "commands.hpp"

const command* find_command(std::string_view argv0)
{
    for (const command& row : command_table) {
        if (argv0.size() >= row.match_len
            && argv0.substr(0, row.match_len) == row.name.substr(0, row.match_len))
            return &row;
    }
    return nullptr;
}
