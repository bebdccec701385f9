#include "commands.hpp"

namespace {

// By hand, not memcmp (nor strlen for argv[0]): each C library function a
// run calls first costs a symbol look-up. Names hold no zero byte, so a
// shorter argv[0] differs at its terminating zero at the latest.
bool same_prefix(const char* a, const char* name, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != name[i])
            return false;
    return true;
}

} // namespace

std::string_view name_ref::view() const { return {command_names.data() + at, size}; }
const char* name_ref::data() const { return command_names.data() + at; }
command_handler handler_ref::get() const { return command_handlers[at]; }
const arg_rule* rule_ref::get() const { return command_rules[at]; }

const command* find_command(std::string_view argv0)
{
    for (const command& row : command_table) {
        if (argv0.size() >= row.match_len && same_prefix(argv0.data(), command_names.data() + row.name.at, row.match_len))
            return &row;
    }
    return nullptr;
}

const command* find_command(const char* argv0)
{
    for (const command& row : command_table) {
        if (same_prefix(argv0, command_names.data() + row.name.at, row.match_len))
            return &row;
    }
    return nullptr;
}
