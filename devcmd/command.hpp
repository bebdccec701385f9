// One row of the command table: everything about one command.
#pragma once

#include <cstdint>
#include <string_view>

struct arg_rule;
struct cmd_buffers;
struct command;

// Runs the row's command; returns the exit status.
using command_handler = int (*)(const command& row, int argc, char** argv, cmd_buffers& b);

// A row holds no pointers but places in the table's lists (commands.hpp):
// each pointer in the 96 rows would be a relocation the loader applies at
// every start. Each place reads as what it stands for.
struct name_ref {
    std::uint16_t at;   // in command_names
    std::uint8_t size;
    std::string_view view() const;
    const char* data() const;
    operator std::string_view() const { return view(); }
    friend bool operator==(name_ref a, std::string_view b) { return a.view() == b; }
};

template <typename Stream>
auto operator<<(Stream& s, name_ref n) -> decltype(s << std::string_view{})
{
    return s << n.view();
}

struct handler_ref {
    std::uint8_t at;    // in command_handlers
    command_handler get() const;
    operator command_handler() const { return get(); }
    int operator()(const command& row, int argc, char** argv, cmd_buffers& b) const
    {
        return get()(row, argc, argv, b);
    }
};

struct rule_ref {
    std::uint8_t at;    // in command_rules
    const arg_rule* get() const;
    operator const arg_rule*() const { return get(); }
    const arg_rule& operator*() const { return *get(); }
    const arg_rule* operator->() const { return get(); }
};

struct command {
    name_ref name;
    std::uint8_t match_len;  // leading characters of argv[0] compared
    std::uint32_t code;      // the command word sent (none for local rows)
    handler_ref run;
    rule_ref rule;           // read by the handlers of the strings path
};
