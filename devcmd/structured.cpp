// The rows with requests of their own: records, joined or counted strings,
// the whole command line, and the getDebug/debugLog pair.
#include "structured.hpp"

#include "handlers.hpp"
#include "request.hpp"
#include "rules.hpp"
#include "usage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#ifdef DEVCMD_GETOPT_BY_NAME
#include <dlfcn.h>
#endif

namespace {

#ifdef DEVCMD_GETOPT_BY_NAME
// getopt's globals by name, when a row with options first needs them: named
// in the program they are bound at every start of all 96 names, each a
// symbol look-up.
int* optind_at;
char** optarg_at;
// Both names dereference pointers that stay null until reset_getopt has run, so a handler must
// call it before it uses either.
#define optind (*optind_at)
#define optarg (*optarg_at)
#endif

// Needed before each scan, because getopt keeps its position in process-wide state: a second scan
// in one process would otherwise go on from where the first stopped.
void reset_getopt()
{
#ifdef DEVCMD_GETOPT_BY_NAME
    if (!optind_at) {
        optind_at = static_cast<int*>(::dlsym(RTLD_DEFAULT, "optind"));
        optarg_at = static_cast<char**>(::dlsym(RTLD_DEFAULT, "optarg"));
    }
#endif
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
    // A value of exactly size bytes also lands here and leaves no zero byte: 16 characters fill
    // the 16-byte module field, while "rtsp" is copied as 4 bytes and followed by 12 zeros.
    if (n >= size) {
        std::memcpy(field, value, size);
    } else {
        std::memcpy(field, value, n);
        std::memset(field + n, 0, size - n);
    }
}

int send_one(cmd_buffers& b, std::uint32_t code, std::uint32_t param, arg_text text)
{
    return send_request(b, code, param, std::span(&text, 1));
}

// The explicit size keeps the zero bytes inside the record, where a C string would end. A 32-byte
// record makes a 48-byte request.
int send_record(cmd_buffers& b, std::uint32_t code, const std::uint8_t* record, std::size_t size)
{
    return send_one(b, code, 1, std::string_view(reinterpret_cast<const char*>(record), size));
}

// getDebug and debugLog: none sends, one word is local help, more is refused.
struct debug_query {
    const char* too_many;
    const char* para_error;
    const char* help1;
    const char* help2;
};

int run_debug_query(const debug_query& q, const command& row, int argc, char** argv, cmd_buffers& b)
{
    if (argc <= 1)
        return send_request(b, row.code, 0);
    if (argc > 2)
        return refuse(line_only(q.too_many, 0));
    reset_getopt();
    // -1 means the single word is no option, as in "getDebug x". Any other result, '?' for an
    // unknown letter included, goes on to the help lines; both ways return 0 and send nothing.
    if (getopt(argc, argv, "h") == -1)
        return refuse(line_only(q.para_error, 0));
    std::puts(q.help1);
    std::puts(q.help2);
    return 0;
}

} // namespace

namespace handler {

int set_debug(const command& row, int argc, char** argv, cmd_buffers& b)
{
    if (argc > 7) {
        std::puts("arg is too more,eg.setDebug -l 2 -m rtsp -d 111");
        return 0;
    }
    using rec = debug_parm;
    std::uint8_t parm[rec::size];
    std::memset(parm, 0x01, sizeof parm);
    std::uint8_t& options = parm[rec::options_at];
    // The fill would leave 1 here, the bit that -d sets, so it is cleared before the scan. With no
    // options the record is still sent, with 0 in this byte.
    options = 0;

    reset_getopt();
    for (int c; (c = getopt(argc, argv, "l:m:d:h")) != -1;) {
        switch (c) {
        case 'l': {
            const std::int32_t level = parse_decimal(optarg);
            // A level outside 0 to 7 does not stop the run: "-l 9" alone leaves the level bytes at
            // the fill and the 4 unset in options, and the record still goes out.
            if (level >= 0 && level <= 7) {
                put_be32(parm + rec::level_at, static_cast<std::uint32_t>(level));
                options |= 4;
            } else {
                std::puts("level is out range!!! level is 0~7");
            }
            break;
        }
        case 'm':
            put_field(parm + rec::module_at, rec::module_size, optarg);
            // This byte follows the field at 8 to 23, so a name that fills all 16 bytes still ends
            // in a zero.
            parm[rec::module_end_at] = 0;
            options |= 2;
            break;
        case 'd':
            // a repeated -d replaces the earlier one, like every other option
            put_be32(parm + rec::display_at, debug_display_bits(optarg));
            options |= 1;
            break;
        case 'h':
            std::puts("setDebug : Set debug parm. module name is nessary");
            std::puts("\te.g. setDebug -l 2 -m rtsp -d 111");
            std::puts("-l, --level range is 0~7:\n\t0:NON\n\t1:SYS_ERROR\n\t2:RT_ERROR\n\t3:KEY_WARN"
                      "\n\t4:NORMAL_WARN\n\t5:DEBUG_NOTICE\n\t6:DEBUG_INFO\n\t7:DEBUG_ALL_KYB");
            std::puts("-d, --display from right to left:\n\tfirst bit'1' is show 'line';"
                      "\n\tsecond bit'1' is show 'function name';\n\tthird bit'1' is show 'file name'");
            // Later options only OR into this, so it stays 255, and the record is sent even after
            // the help lines.
            options = 255;
            break;
        default:
            break;
        }
    }
    return send_record(b, row.code, parm, sizeof parm);
}

int motion_test(const command& row, int argc, char** argv, cmd_buffers& b)
{
    if (argc > 3) {
        std::puts("arg is too more,eg.motionTest -c UNI_TILT_DOWN");
        return 0;
    }
    using rec = motion_testpara_buf;
    std::uint8_t buf[rec::size];
    std::memset(buf, 0x01, sizeof buf);
    std::uint8_t& options = buf[rec::options_at];
    // The fill value 1 is also what -c stores here; left in place, a run without options would
    // look like one with a command.
    options = 0;

    reset_getopt();
    for (int c; (c = getopt(argc, argv, "c:h")) != -1;) {
        switch (c) {
        case 'c': {
            std::puts("\r\nve_info and the getopt result is c.\r");
            std::uint8_t* cmd = buf + rec::cmd_at;
            put_field(cmd, rec::cmd_size, optarg);
            // Assigned, not ORed: -c and -h overwrite each other here, so the last one read
            // decides the byte.
            options = 1;
            // A command of 31 or more characters leaves no zero in the field, and the options byte
            // comes right after it; the length found here keeps printf inside the field.
            const void* end = std::memchr(cmd, 0, rec::cmd_size);
            const int shown = static_cast<int>(end ? static_cast<const std::uint8_t*>(end) - cmd : rec::cmd_size);
            std::printf("the motion_testpara_buf is %.*s.\r\n ", shown, reinterpret_cast<const char*>(cmd));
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
    return send_record(b, row.code, buf, sizeof buf);
}

int write_sensor(const command& row, int argc, char** argv, cmd_buffers& b)
{
    if (argc != 3)
        return refuse(usage_only(0));
    // The two words travel as one text, 12 and 5 as "12:5", and param is fixed at 1 instead of
    // being the word count.
    return send_one(b, row.code, 1, arg_text(argv[1], ":", argv[2]));
}

int read_sensor(const command& row, int argc, char** argv, cmd_buffers& b)
{
    if (argc != 2)
        return refuse(usage_only(0));
    return send_one(b, row.code, 1, argv[1]);
}

int output_open(const command& row, int, char**, cmd_buffers& b)
{
    const char* tty = ttyname(STDOUT_FILENO);
    if (!tty) {
        std::printf("can not get ttyname errno=%d\n", errno);
        return -1;
    }
    return send_one(b, row.code, 1, tty);
}

int ipzoom_debug(const command& row, int argc, char** argv, cmd_buffers& b)
{
    if (argc < 2)
        return refuse(line_only("arg is missing,eg.IPZOOMDebug [cmd]", -1));
    // param counts the name too, yet only the first argument is sent: two arguments give param 3
    // and one text.
    return send_one(b, row.code, static_cast<std::uint32_t>(argc), argv[1]);
}

int gdbcfg(const command& row, int argc, char** argv, cmd_buffers& b)
{
    // The name is sent along with the arguments. When the words do not all fit, only leading ones
    // go, while param stays argc.
    return send_argv(b, row.code, argc, argv);
}

// One or two words take the strings path; none, or three and more, the
// plain request.
int dsp_status(const command& row, int argc, char** argv, cmd_buffers& b)
{
    if (argc == 2 || argc == 3)
        return strings(row, argc, argv, b);
    return send_request(b, row.code, 0);
}

int reset_passwd(const command& row, int argc, char** argv, cmd_buffers& b)
{
    // Without arguments the strings path never sends anything, so the bare name needs its own
    // request here.
    if (argc < 2)
        return send_request(b, row.code, 0);
    return strings(row, argc, argv, b);
}

int get_debug(const command& row, int argc, char** argv, cmd_buffers& b)
{
    static constexpr debug_query texts{"arg is too more,eg.getDebug", "para is error e.g. getDebug -h",
                                       "getDebug : Get debug parm.", "\te.g. getDebug"};
    return run_debug_query(texts, row, argc, argv, b);
}

int debug_log(const command& row, int argc, char** argv, cmd_buffers& b)
{
    static constexpr debug_query texts{"arg is too more,eg.debugLog ", "para is error e.g. debugLog -h",
                                       "debugLog : Print all debuginfo before.", "\te.g. debugLog"};
    return run_debug_query(texts, row, argc, argv, b);
}

} // namespace handler

std::uint32_t debug_display_bits(const char* value)
{
    // Characters past the third are ignored, and a shorter value counts from its own right end:
    // "100" gives 4, "011" gives 3, "1" gives 1, "0001" and an empty value give 0.
    const std::size_t n = std::min<std::size_t>(std::strlen(value), 3);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // k counts positions from the right: 0 line, 1 function, 2 file
        if (value[n - 1 - k] == '1')
            bits |= 1u << k;
    }
    return bits;
}
