#include "structured.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void reset_getopt()
{
#ifdef __GLIBC__
    optind = 0;  // glibc: also forgets a half-read option cluster
#else
    optind = 1;
#endif
}

// Copies value into a field of size bytes: truncated when it fills the
// field, else zero-padded to its end.
void put_field(std::uint8_t* field, std::size_t size, const char* value)
{
    const std::size_t n = std::strlen(value);
    if (n >= size) {
        std::memcpy(field, value, size);
    } else {
        std::memcpy(field, value, n);
        std::memset(field + n, 0, size - n);
    }
}

int send_record(cmd_buffers& b, std::uint32_t code, const std::uint8_t* record, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(record), size);
    return send_strings(b, code, 1, std::span(&text, 1));
}

int send_one(cmd_buffers& b, std::uint32_t code, std::uint32_t param, const char* arg)
{
    const std::string_view text(arg);
    return send_strings(b, code, param, std::span(&text, 1));
}

int set_debug(int argc, char** argv, cmd_buffers& b)
{
    if (argc > 7) {
        std::puts("arg is too more,eg.setDebug -l 2 -m rtsp -d 111");
        return 0;
    }
    std::uint8_t parm[debug_parm_size];
    std::memset(parm, 0x01, sizeof parm);
    std::uint8_t& options = parm[31];
    options = 0;

    reset_getopt();
    for (int c; (c = getopt(argc, argv, "l:m:d:h")) != -1;) {
        switch (c) {
        case 'l': {
            const std::int32_t level = parse_decimal(optarg);
            if (level >= 0 && level <= 7) {
                put_be32(parm, static_cast<std::uint32_t>(level));
                options |= 4;
            } else {
                std::puts("level is out range!!! level is 0~7");
            }
            break;
        }
        case 'm':
            put_field(parm + 8, 16, optarg);
            parm[24] = 0;
            options |= 2;
            break;
        case 'd':
            // a repeated -d replaces the earlier one, like every other option
            put_be32(parm + 4, debug_display_bits(optarg));
            options |= 1;
            break;
        case 'h':
            std::puts("setDebug : Set debug parm. module name is nessary");
            std::puts("\te.g. setDebug -l 2 -m rtsp -d 111");
            std::puts("-l, --level range is 0~7:\n\t0:NON\n\t1:SYS_ERROR\n\t2:RT_ERROR\n\t3:KEY_WARN"
                      "\n\t4:NORMAL_WARN\n\t5:DEBUG_NOTICE\n\t6:DEBUG_INFO\n\t7:DEBUG_ALL_KYB");
            std::puts("-d, --display from right to left:\n\tfirst bit'1' is show 'line';"
                      "\n\tsecond bit'1' is show 'function name';\n\tthird bit'1' is show 'file name'");
            options = 255;
            break;
        default:
            break;
        }
    }
    return send_record(b, 38, parm, sizeof parm);
}

int motion_test(int argc, char** argv, cmd_buffers& b)
{
    if (argc > 3) {
        std::puts("arg is too more,eg.motionTest -c UNI_TILT_DOWN");
        return 0;
    }
    std::uint8_t buf[motion_testpara_size];
    std::memset(buf, 0x01, sizeof buf);
    std::uint8_t& options = buf[31];
    options = 0;

    reset_getopt();
    for (int c; (c = getopt(argc, argv, "c:h")) != -1;) {
        switch (c) {
        case 'c': {
            std::puts("\r\nve_info and the getopt result is c.\r");
            put_field(buf, 31, optarg);
            options = 1;
            const void* end = std::memchr(buf, 0, 31);
            const int shown = end ? static_cast<int>(static_cast<const std::uint8_t*>(end) - buf) : 31;
            std::printf("the motion_testpara_buf is %.*s.\r\n ", shown,
                        reinterpret_cast<const char*>(buf));
            break;
        }
        case 'h':
            std::puts("motionTest : test motion param,cmd is nessary");
            std::puts("\te.g. motionTest -c UNI_TILT_DOWN");
            std::puts("-c, --cmd range is between UNI_PTZ_CMD_BEG and UNI_PTZ_CMD_END:");
            options = 255;
            break;
        default:
            break;
        }
    }
    return send_record(b, 67, buf, sizeof buf);
}

int write_sensor(int argc, char** argv, cmd_buffers& b)
{
    if (argc != 3) {
        print_usage();
        return 0;
    }
    const std::size_t l1 = std::strlen(argv[1]), l2 = std::strlen(argv[2]);
    const std::size_t total = 17 + l1 + l2;
    if (total > request_capacity)
        return refuse_oversize(total);
    std::uint8_t* p = b.request;
    p = put_be32(p, static_cast<std::uint32_t>(total));
    p = put_be32(p, 101);
    p = put_be32(p, 1);
    p = put_be32(p, static_cast<std::uint32_t>(5 + l1 + l2));
    std::memcpy(p, argv[1], l1);
    p[l1] = ':';
    std::memcpy(p + l1 + 1, argv[2], l2);
    return cmd_exchange(b, total);
}

int output_open(cmd_buffers& b)
{
    const char* tty = ttyname(STDOUT_FILENO);
    if (!tty) {
        std::printf("can not get ttyname errno=%d\n", errno);
        return -1;
    }
    return send_one(b, 27, 1, tty);
}

} // namespace

std::uint32_t debug_display_bits(const char* value)
{
    const std::size_t n = std::min<std::size_t>(std::strlen(value), 3);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // k counts positions from the right: 0 line, 1 function, 2 file
        if (value[n - 1 - k] == '1')
            bits |= 1u << k;
    }
    return bits;
}

int run_structured(const command& row, int argc, char** argv, cmd_buffers& b)
{
    const int nargs = argc - 1;
    switch (row.check) {
    case rule::set_debug:
        return set_debug(argc, argv, b);
    case rule::motion_test:
        return motion_test(argc, argv, b);
    case rule::gdbcfg:
        return cmd_exchange(b, static_cast<std::size_t>(cmd_pack_argv(
                                   row.code, argc, argv, b.request, request_capacity)));
    case rule::write_sensor:
        return write_sensor(argc, argv, b);
    case rule::read_sensor:
        if (nargs != 1) {
            print_usage();
            return 0;
        }
        return send_one(b, row.code, 1, argv[1]);
    case rule::output_open:
        return output_open(b);
    case rule::ipzoom_debug:
        if (nargs < 1) {
            std::puts("arg is missing,eg.IPZOOMDebug [cmd]");
            return -1;
        }
        return send_one(b, row.code, static_cast<std::uint32_t>(argc), argv[1]);
    case rule::dsp_status:
        if (nargs == 1 || nargs == 2)
            return run_strings(row.code, rule::no_check, argc, argv, b);
        return cmd_exchange(b, static_cast<std::size_t>(cmd_pack_plain(b.request, row.code)));
    case rule::reset_passwd:
        if (nargs < 1)
            return cmd_exchange(b, static_cast<std::size_t>(cmd_pack_plain(b.request, row.code)));
        return run_strings(row.code, rule::no_check, argc, argv, b);
    default:
        return 0;
    }
}
