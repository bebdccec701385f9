// The command table, built from commands.def, and the choice of its row.
#pragma once

#include "command.hpp"
#include "handlers.hpp"
#include "rules.hpp"

#include <array>
#include <cstddef>

// The handlers and rules the rows may name, each once.
inline constexpr command_handler command_handlers[] = {
    handler::plain, handler::strings, handler::dsp_status, handler::reset_passwd, handler::output_open,
    handler::read_sensor, handler::write_sensor, handler::set_debug, handler::motion_test, handler::get_debug,
    handler::debug_log, handler::ipzoom_debug, handler::gdbcfg, handler::help, handler::task_show,
    handler::check_rs232,
};
inline constexpr const arg_rule* command_rules[] = {
    &rules::none, &rules::no_check, &rules::dm365, &rules::ip_mask, &rules::port, &rules::mtu,
    &rules::rect_frame, &rules::its_mode, &rules::ipv6, &rules::exactly_one, &rules::packet_len,
    &rules::sub_stream_len, &rules::packet_type, &rules::learn_count, &rules::aging_mode, &rules::aging_time,
    &rules::low_delay, &rules::mode, &rules::ftp, &rules::sdk_port, &rules::update,
};

namespace command_table_build {

// The rows as commands.def writes them, read only while the table is built.
struct row_text {
    std::string_view name;
    std::uint8_t match_len;
    std::uint32_t code;
    command_handler run;
    const arg_rule* rule;
};

inline constexpr row_text rows[] = {
#define DEVCMD_ROW(name, code, run, rule) \
    row_text{name, static_cast<std::uint8_t>(sizeof(name) - 1), code, handler::run, &rules::rule},
#define DEVCMD_ROW_PREFIX(name, len, code, run, rule) \
    row_text{name, len, code, handler::run, &rules::rule},
#include "commands.def"
#undef DEVCMD_ROW
#undef DEVCMD_ROW_PREFIX
};

void not_in_the_lists();  // not constexpr: a row naming an unlisted handler or rule does not compile

template <typename T, std::size_t N>
consteval std::uint8_t place(const T (&list)[N], T item)
{
    for (std::size_t i = 0; i < N; ++i)
        if (list[i] == item)
            return static_cast<std::uint8_t>(i);
    not_in_the_lists();
    return 0;
}

consteval std::size_t names_size()
{
    std::size_t n = 0;
    for (const row_text& r : rows)
        n += r.name.size() + 1;
    return n;
}

consteval std::array<char, names_size()> names()
{
    std::array<char, names_size()> out{};
    std::size_t at = 0;
    for (const row_text& r : rows) {
        for (char c : r.name)
            out[at++] = c;
        out[at++] = '\0';
    }
    return out;
}

consteval std::array<command, std::size(rows)> table()
{
    std::array<command, std::size(rows)> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const row_text& r = rows[i];
        out[i] = command{name_ref{static_cast<std::uint16_t>(at), static_cast<std::uint8_t>(r.name.size())},
                         r.match_len, r.code, handler_ref{place(command_handlers, r.run)},
                         rule_ref{place(command_rules, r.rule)}};
        at += r.name.size() + 1;
    }
    return out;
}

} // namespace command_table_build

// Each name followed by a zero byte.
inline constexpr auto command_names = command_table_build::names();
inline constexpr auto command_table = command_table_build::table();
static_assert(command_table.size() == 96);
static_assert(command_table_build::names_size() <= 0xFFFF);

// First row whose name argv[0] begins with, over the row's match length
// (argv[0] as a string that ends in a zero byte, or as a view).
const command* find_command(std::string_view argv0);
const command* find_command(const char* argv0);
