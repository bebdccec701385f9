// The argument rules of the rows that take arguments as strings: one
// constexpr row per rule, read by check_arguments alone.
#pragma once

#include "usage.hpp"

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

// Words after the name that a rule lets through.
enum class arity : std::uint8_t { up_to_three, one_to_three, exactly_one };

// What the first argument must be; the other arguments are never examined.
enum class value_test : std::uint8_t {
    none,
    range,      // its number within [lo, hi]
    low_byte,   // the low 8 bits of its number within [lo, hi]
    words,      // exactly one of the two words
    ip_mask,    // six '.', not ending in '.', at most 31 characters
    ipv6,       // a '/' (else refused as a missing argument) and check_ipv6_arg
};

struct arg_rule {
    arity count;
    refusal wrong_count;
    value_test test;
    std::int32_t lo, hi;
    std::string_view word[2];
    refusal bad_value;
    const char* announce;  // printed as soon as the row is chosen (dm365)
    std::uint32_t param;   // 0: the word count; else sent as it is (setFtpService)
};

namespace rules {

// Rows that take no argument rule at all (plain, local and own forms).
inline constexpr arg_rule none{};

inline constexpr arg_rule no_check{.count = arity::up_to_three};
inline constexpr arg_rule dm365{.count = arity::up_to_three, .announce = "dm365 ------<ve_info-qm>"};

inline constexpr arg_rule ip_mask{.count = arity::one_to_three, .wrong_count = usage_only(-1),
    .test = value_test::ip_mask, .bad_value = usage_only(-1)};
inline constexpr arg_rule port{.count = arity::one_to_three, .wrong_count = usage_only(-1),
    .test = value_test::range, .lo = 2000, .hi = 65535,
    .bad_value = line_only("port number should between [2000,65535]", -1)};
inline constexpr arg_rule mtu{.count = arity::one_to_three, .wrong_count = usage_only(-1),
    .test = value_test::range, .lo = 100, .hi = 1500,
    .bad_value = line_only("mtu number should between [100,1500]", -1)};
inline constexpr arg_rule rect_frame{.count = arity::one_to_three, .wrong_count = usage_only(-1),
    .test = value_test::range, .lo = 0, .hi = 1,
    .bad_value = line_only("rectangle frame enable: 1---yes; 0---no! Please try again.", -1)};
inline constexpr arg_rule its_mode{.count = arity::one_to_three, .wrong_count = usage_only(-1),
    .test = value_test::range, .lo = 0, .hi = 1,
    .bad_value = line_only("restart its lib after changing scene: 1---yes; 0---no! Please try again.", -1)};
inline constexpr arg_rule ipv6{.count = arity::one_to_three, .wrong_count = usage_only(-1),
    .test = value_test::ipv6, .bad_value = {"ip format is error", true, nullptr, -1}};

inline constexpr arg_rule exactly_one{.count = arity::exactly_one, .wrong_count = usage_only(0)};
inline constexpr arg_rule packet_len{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::range, .lo = 500, .hi = 16000,
    .bad_value = line_only(" ps packet length or main stream rtp packet length should between [500,16000];", -1)};
inline constexpr arg_rule sub_stream_len{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::range, .lo = 250, .hi = 4000,
    .bad_value = line_only("sub stream rtp packet length should between [250,4000].", -1)};
inline constexpr arg_rule packet_type{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::words, .word = {"ps", "rtp"},
    .bad_value = line_only("packet type error! only 'ps' and 'rtp' can be used.", -1)};
inline constexpr arg_rule learn_count{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::range, .lo = 0, .hi = 8,
    .bad_value = line_only("TOOLCMD_MCU_START_LEARN set wireless_numb error.", -1)};
inline constexpr arg_rule aging_mode{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::range, .lo = 0, .hi = INT32_MAX,
    .bad_value = line_only("Set aging_mode error(>=0).", -1)};
inline constexpr arg_rule aging_time{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::range, .lo = 10, .hi = INT32_MAX,
    .bad_value = line_only("Set aging_time error(min 10).", -1)};
inline constexpr arg_rule low_delay{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::words, .word = {"start", "stop"},
    .bad_value = line_only("low delay mode error! only 'start' and 'stop' can be used.", -1)};
inline constexpr arg_rule mode{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::low_byte, .lo = 0, .hi = 2,
    .bad_value = line_only("Set mode error.param:(0-2).", -1)};
inline constexpr arg_rule ftp{.count = arity::exactly_one, .wrong_count = usage_only(0),
    .test = value_test::words, .word = {"start", "stop"},
    .bad_value = line_only("Set ftp service error.Only 'start' and 'stop' can be used.", -1), .param = 2};
inline constexpr arg_rule update{.count = arity::exactly_one,
    .wrong_count = line_only("updateCamera usage:\n"
                             "updateCamera APP : use this cmd to update APP in camera.\n"
                             "updateCamera FPGA : use this cmd to update FPGA in camera.\n"
                             "CAUTION: place update file in /kyb0,eg:/kyb0/RB5KN6204_APP.bin.", -1)};
inline constexpr arg_rule sdk_port{.count = arity::exactly_one,
    .wrong_count = line_only("enableSdkPort usage:\n"
                             "enableSdkPort on : use this cmd to enable sdk server.\n"
                             "enableSdkPort off : use this cmd to disable sdk server.\n"
                             "CAUTION: please reboot the device after use this command.", -1)};

} // namespace rules

// The strings path's checks for nargs words after the name (first is
// argv[1], absent when nargs is 0): more than three words, then the rule.
// Prints the rule's announcement first. Returns the refusal's exit status,
// or nullopt when the words pass.
std::optional<int> check_arguments(const arg_rule& r, int nargs, const char* first);

// True when the second ':' of text is among its first 39 characters.
bool check_ipv6_arg(const char* text);

// Decimal reading of a number argument: leading white space, a sign, digits
// up to the first other character, saturated to the signed 32-bit range.
std::int32_t parse_decimal(const char* text);
