#include "commands.hpp"

#include "rs232.hpp"
#include "structured.hpp"
#include "taskshow.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* usage_text[] = {
    "Commands Usage\n",
    "help      :  Printf the command usage list",
    "getIp     :  Get the device's IP address",
    "setIp     :  Set the device's IP address.",
    "             Usage: setIp [IP ADDRESS]:[SUBNET MASK]",
    "               e.g. setIp 192.168.1.10:255.255.255.0",
    "setPort   :  Set the device's command PORT",
    "             Usage: setPort [PORT NUMBER]",
    "               e.g. setPort 8000",
    "setGateway:  Set the device's gateway",
    "             Usage: setGateway [GATEWAY ADDRESS]",
    "               e.g. setGateway 192.168.1.1",
    "setPacketType: Set the stream packet type",
    "             Usage: setPacketType [PACKET TYPE]",
    "               e.g.  setPacketType ps;  setPacketType rtp",
    "getRtpLen :  Get the main stream rtp packet length.",
    "setRtpLen :  Set the main stream rtp packet length.",
    "             Usage: setRtpLen [packet len].",
    "               e.g. setRtpLen 1000.",
    "setDebug : Set debug parm.",
    "              e.g. setDebug -l 2 -m rtsp -d 111",
    "                   setDebug -h",
    "getDebug : Get debug parm.",
    "              e.g. getDebug",
    "                   getDebug -h",
    "debugLog : Print all debuginfo before.",
    "              e.g. debugLog",
    "                   debugLog -h",
    "setV6ip  : Set the device's IP address",
    "             Usage: setIp [IP ADDRESS]/[SUBNET LEN]",
    "               e.g. setIp 2000:1:2:3:4:5:6:7/64",
    "setFanMode : Set Fan And Heat Mode.value(0-2)",
    "             Usage: setFanMode [mode]",
    "               e.g. setFanMode 1",
    "getFanMode : Get Fan And Heat Mode.",
    "setIrcmd  : Set the IR PWM value(0-100)",
    "             Usage: setIrcmd [near] [far]",
    "               e.g. setIrcmd 100 100",
    "getIrstate  : Get the IR PWM value(0-100)",
    "getMcuInfo  : Get the information of Mcu",
    "setFtpService :  Set ftp service state.(start/stop).",
    "setItsMode  : Restart ITS lib after changing scene.",
    "              Usage: setItsMode [ENABLE](0/1).",
    "InquireFanSwitch:       send Laser Cmd.",
    "                e.g.   InquireFanSwitch .",
    "StartLaser:     Start Laser.",
    "CloseLaser:     Close Laser.",
    "LaserMotReset:  Reset Motor of Laser.",
    "EnlargeCur:     Enlarge electric current of Laser.",
    "ReduceCur:      Reduce electric current of Laser.",
    "SetCur:   \t    Set electric current of Laser.(0~255)",
    "                e.g.   SetCur 150.",
    "LaserMotDirect: Set Motor Direct of Laser.(1~36)",
    "                e.g.   LaserMotDirect 36.",
    "LaserTeleOffset:Tele Offset.(0~255)",
    "                e.g.   LaserTeleOffset 150.",
    "LaserWideOffset:Wide Offset.(0~255)",
    "                e.g.   LaserWideOffset 150.",
    "InqSwitch:  Inquiry Switch of Laser.",
    "InqCurrent: Inquiry Current of Laser.",
    "InqCurMotDirect: Inquiry Current Motor Direct of Laser.",
};
static_assert(std::size(usage_text) == 61);

void say(const char* line) { std::puts(line); }

int usage(int status)
{
    print_usage();
    return status;
}

int refuse(const char* line, int status = -1)
{
    say(line);
    return status;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool ip_mask_ok(const char* a)
{
    const std::size_t n = std::strlen(a);
    std::size_t dots = 0;
    for (std::size_t i = 0; i < n; ++i)
        dots += a[i] == '.';
    return dots == 6 && n > 0 && a[n - 1] != '.' && n <= 31;
}

bool in_range(const char* a, std::int32_t lo, std::int32_t hi)
{
    const std::int32_t v = parse_decimal(a);
    return v >= lo && v <= hi;
}

// getDebug and debugLog: none sends, one word is local help, more is refused.
struct debug_query {
    std::uint32_t code;
    const char* too_many;
    const char* para_error;
    const char* help1;
    const char* help2;
};

constexpr debug_query get_debug_texts{39, "arg is too more,eg.getDebug",
                                      "para is error e.g. getDebug -h",
                                      "getDebug : Get debug parm.", "\te.g. getDebug"};
constexpr debug_query debug_log_texts{40, "arg is too more,eg.debugLog ",
                                      "para is error e.g. debugLog -h",
                                      "debugLog : Print all debuginfo before.", "\te.g. debugLog"};

int run_debug_query(const debug_query& q, int argc, char** argv, cmd_buffers& b)
{
    if (argc <= 1)
        return cmd_exchange(b, static_cast<std::size_t>(cmd_pack_plain(b.request, q.code)));
    if (argc > 2)
        return refuse(q.too_many, 0);
#ifdef __GLIBC__
    optind = 0;
#else
    optind = 1;
#endif
    if (getopt(argc, argv, "h") == -1)
        return refuse(q.para_error, 0);
    say(q.help1);
    say(q.help2);
    return 0;
}

} // namespace

const command* find_command(std::string_view argv0)
{
    for (const command& row : command_table) {
        if (argv0.substr(0, row.match_len) == row.name.substr(0, row.match_len)
            && argv0.size() >= row.match_len)
            return &row;
    }
    return nullptr;
}

void print_usage()
{
    for (const char* line : usage_text)
        say(line);
}

bool check_ipv6_arg(const char* text)
{
    if (!text || !*text)
        return false;
    int colons = 0;
    for (int i = 0; i < 39 && text[i]; ++i) {
        if (text[i] == ':' && ++colons == 2)
            return true;
    }
    return false;
}

std::int32_t parse_decimal(const char* text)
{
    const char* p = text;
    while (is_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // accumulate in 64 bits and stop growing once past the 32-bit range
    std::int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v <= static_cast<std::int64_t>(INT32_MAX) + 1)
            v = v * 10 + (*p - '0');
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

std::optional<int> check_arguments(rule r, int nargs, const char* first)
{
    switch (r) {
    case rule::no_check:
    case rule::dm365:
        return std::nullopt;
    case rule::ip_mask:
    case rule::port:
    case rule::mtu:
    case rule::rect_frame:
    case rule::its_mode:
    case rule::ipv6:
        if (nargs == 0)
            return usage(-1);
        break;
    case rule::update:
        if (nargs != 1) {
            say("updateCamera usage:");
            say("updateCamera APP : use this cmd to update APP in camera.");
            say("updateCamera FPGA : use this cmd to update FPGA in camera.");
            say("CAUTION: place update file in /kyb0,eg:/kyb0/RB5KN6204_APP.bin.");
            return -1;
        }
        return std::nullopt;
    case rule::sdk_port:
        if (nargs != 1) {
            say("enableSdkPort usage:");
            say("enableSdkPort on : use this cmd to enable sdk server.");
            say("enableSdkPort off : use this cmd to disable sdk server.");
            say("CAUTION: please reboot the device after use this command.");
            return -1;
        }
        return std::nullopt;
    default:
        if (nargs != 1)
            return usage(0);
        break;
    }

    const std::string_view text(first);
    switch (r) {
    case rule::ip_mask:
        if (!ip_mask_ok(first))
            return usage(-1);
        break;
    case rule::port:
        if (!in_range(first, 2000, 65535))
            return refuse("port number should between [2000,65535]");
        break;
    case rule::mtu:
        if (!in_range(first, 100, 1500))
            return refuse("mtu number should between [100,1500]");
        break;
    case rule::rect_frame:
        if (!in_range(first, 0, 1))
            return refuse("rectangle frame enable: 1---yes; 0---no! Please try again.");
        break;
    case rule::its_mode:
        if (!in_range(first, 0, 1))
            return refuse("restart its lib after changing scene: 1---yes; 0---no! Please try again.");
        break;
    case rule::ipv6:
        if (text.find('/') == std::string_view::npos)
            return usage(-1);
        if (!check_ipv6_arg(first)) {
            say("ip format is error");
            return usage(-1);
        }
        break;
    case rule::packet_len:
        if (!in_range(first, 500, 16000))
            return refuse(" ps packet length or main stream rtp packet length should between [500,16000];");
        break;
    case rule::sub_stream_len:
        if (!in_range(first, 250, 4000))
            return refuse("sub stream rtp packet length should between [250,4000].");
        break;
    case rule::packet_type:
        if (text != "ps" && text != "rtp")
            return refuse("packet type error! only 'ps' and 'rtp' can be used.");
        break;
    case rule::learn_count:
        if (!in_range(first, 0, 8))
            return refuse("TOOLCMD_MCU_START_LEARN set wireless_numb error.");
        break;
    case rule::aging_mode:
        if (!in_range(first, 0, INT32_MAX))
            return refuse("Set aging_mode error(>=0).");
        break;
    case rule::aging_time:
        if (!in_range(first, 10, INT32_MAX))
            return refuse("Set aging_time error(min 10).");
        break;
    case rule::low_delay:
        if (text != "start" && text != "stop")
            return refuse("low delay mode error! only 'start' and 'stop' can be used.");
        break;
    case rule::mode:
        if ((static_cast<std::uint32_t>(parse_decimal(first)) & 0xffu) > 2)
            return refuse("Set mode error.param:(0-2).");
        break;
    case rule::ftp:
        if (text != "start" && text != "stop")
            return refuse("Set ftp service error.Only 'start' and 'stop' can be used.");
        break;
    default:
        break;
    }
    return std::nullopt;
}

int send_strings(cmd_buffers& b, std::uint32_t code, std::uint32_t param,
                 std::span<const std::string_view> strings)
{
    const int len = cmd_pack_strings(b.request, code, param, strings);
    if (len < 0)
        return refuse_oversize(cmd_strings_size(strings));
    return cmd_exchange(b, static_cast<std::size_t>(len));
}

int run_strings(std::uint32_t code, rule r, int argc, char** argv, cmd_buffers& b)
{
    if (argc > 4) {
        print_usage();
        return refuse("dm365 argc is 5-----<App-TALMIRE>", 0);
    }
    const int nargs = argc - 1;
    if (auto refused = check_arguments(r, nargs, nargs > 0 ? argv[1] : nullptr))
        return *refused;
    if (nargs <= 0)
        return 0;
    std::string_view words[3];
    for (int i = 0; i < nargs; ++i)
        words[i] = argv[i + 1];
    const std::uint32_t param = r == rule::ftp ? 2u : static_cast<std::uint32_t>(argc);
    return send_strings(b, code, param, std::span(words, static_cast<std::size_t>(nargs)));
}

int run_command(const command& row, int argc, char** argv, cmd_buffers& b)
{
    switch (row.kind) {
    case form::plain:
        return cmd_exchange(b, static_cast<std::size_t>(cmd_pack_plain(b.request, row.code)));
    case form::strings:
        if (row.check == rule::dm365)
            say("dm365 ------<ve_info-qm>");
        return run_strings(row.code, row.check, argc, argv, b);
    case form::local:
        if (row.check == rule::help)
            return usage(0);
        if (row.check == rule::task_show) {
            taskShow();
            return 0;
        }
        if (argc > 1)
            return usage(-1);
        return check_rs232();
    case form::own_rule:
        return run_debug_query(row.check == rule::get_debug ? get_debug_texts : debug_log_texts,
                               argc, argv, b);
    case form::structured:
        return run_structured(row, argc, argv, b);
    }
    return 0;
}
