// readline on the simulated console, fed any byte sequence with signals,
// idle seconds and read errors between the bytes.
// Input: maxlen (2 + byte 0 modulo 14), a byte of terminal faults (bit 0 not
// a terminal, bit 1 tcgetattr fails, bit 2 the raw switch fails, bit 3 the
// restore fails), then the console script: every byte is typed except 0xFF,
// whose next byte k gives SIGINT (k%5 = 0), SIGTERM (1), idle seconds (2),
// a typed 0xFF (3) or a read error (4; EIO when k is even, else EINVAL).
// Properties: the buffer (exactly maxlen bytes) holds what was read and is
// terminated within maxlen when the line ends; the echo, the handler lines
// and the error lines come out as the rules say; the terminal is restored.
#include "fuzz_support.hpp"
#include "menu.hpp"
#include "sim/sim.hpp"

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

namespace {

fuzz::stdout_capture* capture;

std::string printf_string(const char* fmt, int v)
{
    char line[64];
    const int n = std::snprintf(line, sizeof line, fmt, v);
    return std::string(line, static_cast<std::size_t>(n));
}

bool same(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag
           && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    capture = new fuzz::stdout_capture;
    // As on a terminal: each line leaves when it is complete, so the
    // handler's direct write falls where it happened.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return -1;
    const int maxlen = 2 + data[0] % 14;
    const unsigned faults = data[1];

    sim::reset();
    auto& con = sim::console();
    con.is_terminal = !(faults & 1);
    if (faults & 2)
        sim::plan().queue("tcgetattr <console>", {sim::fails(EIO)});
    // Bit 4 fails the switch to raw mode, bit 8 the restore.
    std::vector<sim::outcome> sets;
    if (faults & 4)
        sets.push_back(sim::fails(EIO));
    if (faults & 8) {
        if (!(faults & 4))
            sets.push_back(sim::succeeds);
        sets.push_back(sim::fails(EIO));
    }
    sim::plan().queue("tcsetattr <console>", sets);
    sim::current().signals.push_back({SIGINT, signal_handler});
    sim::current().signals.push_back({SIGTERM, signal_handler});
    const termios initial = con.state;

    // Script and model side by side.
    constexpr unsigned char fill = 0xA5;
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(maxlen)]);
    std::memset(buf.get(), fill, static_cast<std::size_t>(maxlen));
    std::string want_buf(static_cast<std::size_t>(maxlen), static_cast<char>(fill));
    std::string echo;
    int i = 0;
    bool done = false;     // the model's line has ended
    bool terminated = false;
    line_status want_status = line_status::complete;
    auto read_failed = [&](line_status s) {
        echo += printf_string("<T1> ERR:readline:read,i=%d\n", i);
        want_status = s;
        done = true;
    };
    auto typed = [&](unsigned char c) {
        con.type(std::string(1, static_cast<char>(c)));
        if (done)
            return;
        want_buf[static_cast<std::size_t>(i)] = static_cast<char>(c);
        if (c == '\t' || c == '\n') {
            want_buf[static_cast<std::size_t>(i)] = '\0';
            done = terminated = true;
            return;
        }
        if (c == '\b') {
            if (i > 0) {
                echo += "\b \b";
                --i;
            }
        } else {
            echo += static_cast<char>(c);
            ++i;
        }
        if (i == maxlen - 1) {
            want_buf[static_cast<std::size_t>(i)] = '\0';
            done = terminated = true;
        }
    };
    for (std::size_t at = 2; at < size; ++at) {
        if (data[at] != 0xFF) {
            typed(data[at]);
            continue;
        }
        if (++at == size)
            break;
        const unsigned k = data[at];
        switch (k % 5) {
        case 0:
        case 1: {
            const int sig = k % 5 == 0 ? SIGINT : SIGTERM;
            con.signal(sig);
            if (!done)
                echo += printf_string("\nuser_exit,sig=%d\n", sig);
            break;
        }
        case 2:
            con.idle(k / 5 % 3 + 1);
            break;
        case 3:
            typed(0xFF);
            break;
        case 4:
            con.read_error(k % 2 ? EINVAL : EIO);
            if (!done)
                read_failed(k % 2 ? line_status::read_failed : line_status::input_ended);
            break;
        }
    }
    if (!done)
        read_failed(line_status::input_ended);

    const bool have_settings = con.is_terminal && !(faults & 2);
    std::string want;
    if (!have_settings)
        want += "<T1> ERR:readline:tcgetattr\n<T1> ERR:readline:tcsetattr\n";
    else if (faults & 4)
        want += "<T1> ERR:readline:tcsetattr\n";
    want += echo;
    if (!have_settings || (faults & 8))
        want += "<T1> ERR:readline:tcsetattr 2\n";

    capture->reset();
    const line_result r = readline(buf.get(), maxlen);
    const std::string out = capture->take();

    if (out != want)
        fuzz::fail("echo and lines", out, want);
    if (r.status != want_status)
        fuzz::fail("line status");
    if (std::string(buf.get(), static_cast<std::size_t>(maxlen)) != want_buf)
        fuzz::fail("buffer", std::string(buf.get(), static_cast<std::size_t>(maxlen)), want_buf);
    if (terminated && std::memchr(buf.get(), 0, static_cast<std::size_t>(maxlen)) == nullptr)
        fuzz::fail("a complete line without its NUL");
    if (have_settings && !(faults & 8) && !same(con.state, initial))
        fuzz::fail("terminal settings not restored");
    if (!sim::current().leaks().empty())
        fuzz::fail("board leaks", sim::current().leaks());
    return 0;
}
