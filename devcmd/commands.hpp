// The command table, built from commands.def, and the choice of its row.
#pragma once

#include "command.hpp"
#include "handlers.hpp"
#include "rules.hpp"

#include <array>
#include <cstddef>

// The handlers and rules the rows may name, each once; a row names its own
// by these places.
#define DEVCMD_HANDLERS(X)                                                                              \
    X(plain) X(strings) X(dsp_status) X(reset_passwd) X(output_open) X(read_sensor) X(write_sensor)     \
    X(set_debug) X(motion_test) X(get_debug) X(debug_log) X(ipzoom_debug) X(gdbcfg) X(help) X(task_show) \
    X(check_rs232)
#define DEVCMD_RULES(X)                                                                                  \
    X(none) X(no_check) X(dm365) X(ip_mask) X(port) X(mtu) X(rect_frame) X(its_mode) X(ipv6) X(exactly_one) \
    X(packet_len) X(sub_stream_len) X(packet_type) X(learn_count) X(aging_mode) X(aging_time) X(low_delay)  \
    X(mode) X(ftp) X(sdk_port) X(update)

#define DEVCMD_PLACE(name) name,
#define DEVCMD_HANDLER_AT(name) handler::name,
#define DEVCMD_RULE_AT(name) &rules::name,
enum class handler_place : std::uint8_t { DEVCMD_HANDLERS(DEVCMD_PLACE) };
enum class rule_place : std::uint8_t { DEVCMD_RULES(DEVCMD_PLACE) };
inline constexpr command_handler command_handlers[] = {DEVCMD_HANDLERS(DEVCMD_HANDLER_AT)};
inline constexpr const arg_rule* command_rules[] = {DEVCMD_RULES(DEVCMD_RULE_AT)};
#undef DEVCMD_PLACE
#undef DEVCMD_HANDLER_AT
#undef DEVCMD_RULE_AT

namespace command_table_build {

// The rows as commands.def writes them, read only while the table is built.
struct row_text {
    std::string_view name;
    std::uint8_t match_len;
    std::uint32_t code;
    handler_place run;
    rule_place rule;
};

inline constexpr row_text rows[] = {
#define DEVCMD_ROW(name, code, run, rule) \
    row_text{name, static_cast<std::uint8_t>(sizeof(name) - 1), code, handler_place::run, rule_place::rule},
#define DEVCMD_ROW_PREFIX(name, len, code, run, rule) \
    row_text{name, len, code, handler_place::run, rule_place::rule},
#include "commands.def"
#undef DEVCMD_ROW
#undef DEVCMD_ROW_PREFIX
};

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
                         r.match_len, r.code, handler_ref{static_cast<std::uint8_t>(r.run)},
                         rule_ref{static_cast<std::uint8_t>(r.rule)}};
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
