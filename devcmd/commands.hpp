#pragma once

#include "request.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

enum class form : std::uint8_t { plain, strings, local, own_rule, structured };

// Argument rules of the strings rows, and the own handling of the other rows.
enum class rule : std::uint8_t {
    ignored,
    // strings
    no_check, dm365, ip_mask, port, mtu, rect_frame, its_mode, ipv6, exactly_one, packet_len,
    sub_stream_len, packet_type, learn_count, aging_mode, aging_time, low_delay, mode, ftp,
    update, sdk_port,
    // local and own rule
    help, task_show, check_rs232, get_debug, debug_log,
    // structured requests
    dsp_status, reset_passwd, output_open, read_sensor, write_sensor, set_debug, motion_test,
    ipzoom_debug, gdbcfg,
};

// Rows are data; behaviour hangs off the form and the rule, not off the name.
struct command {
    std::string_view name;
    std::uint8_t match_len;
    std::uint32_t code;
    form kind;
    rule check;
};

inline constexpr std::array command_table = {
#define DEVCMD_ROW(name, code, kind, check) \
    command{name, static_cast<std::uint8_t>(sizeof(name) - 1), code, form::kind, rule::check},
#define DEVCMD_ROW_PREFIX(name, len, code, kind, check) \
    command{name, len, code, form::kind, rule::check},
#include "commands.def"
#undef DEVCMD_ROW
#undef DEVCMD_ROW_PREFIX
};
static_assert(command_table.size() == 96);

// First row whose name argv[0] begins with, over the row's match length.
const command* find_command(std::string_view argv0);

void print_usage();

// True when the second ':' of text is among its first 39 characters.
bool check_ipv6_arg(const char* text);

// Decimal reading of a number argument: leading white space, a sign, digits
// up to the first other character, saturated to the signed 32-bit range.
std::int32_t parse_decimal(const char* text);

// Refusal lines of a rule; nullopt when the arguments pass. nargs counts the
// words after the name, first is argv[1] (absent when nargs is 0).
std::optional<int> check_arguments(rule r, int nargs, const char* first);

// The argument-taking path for a strings row (also resetPasswd's).
int run_strings(std::uint32_t code, rule r, int argc, char** argv, cmd_buffers& b);

// Runs the selected row; returns the exit status.
int run_command(const command& row, int argc, char** argv, cmd_buffers& b);

// Sends one to three strings, or refuses a request that would not fit.
int send_strings(cmd_buffers& b, std::uint32_t code, std::uint32_t param,
                 std::span<const std::string_view> strings);
