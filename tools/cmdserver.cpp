// cmdserver: a stand-in for the camera application's command server.
//
// Listens on 127.0.0.1 (port 7001 unless told otherwise), reads one request per
// connection, prints it decoded, answers with a given reply and closes. The
// decoder reads the wire format on its own terms, without devcmd's code, so
// that each can check the other. The decoder lives in cmdserver_decode.cpp.

#include "cmdserver_decode.hpp"

#include "reply_table.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using cmdserver::be32;
using cmdserver::bytes;
using cmdserver::decode;

constexpr const char* usage_text =
    "usage: cmdserver [-p PORT] [-n COUNT] [-q] [-w FILE] [-c]\n"
    "                 [-r TEXT | -f FILE | -x SIZE | -T TABLE] [-k CHUNKS] [-t MS]\n"
    "  -p PORT    listen on 127.0.0.1:PORT (default 7001)\n"
    "  -n COUNT   serve COUNT connections, then exit (default 1, 0: no end)\n"
    "  -q         do not print the decoded request\n"
    "  -w FILE    write the raw bytes of the request to FILE\n"
    "  -r TEXT    reply TEXT; \\n \\r \\t \\\\ \\0 and \\xHH are understood (default \"ok\")\n"
    "  -f FILE    reply the contents of FILE\n"
    "  -x SIZE    reply SIZE bytes of the lines \"line NNNNN ...\"\n"
    "  -T TABLE   reply by command code from TABLE: lines \"CODE TEXT\" and \"default TEXT\"\n"
    "             (TEXT with the escapes of -r; # starts a comment line)\n"
    "  -k CHUNKS  send the reply in CHUNKS writes, -t MS apart (default 20)\n"
    "  -c         close each connection at once, reading and replying nothing\n"
    "The line \"cmdserver: listening on 127.0.0.1:PORT\" on stdout says it is ready.\n";

// Owns one descriptor and closes it on destruction; -1 stands for none. Declaring the move
// operations rules out copies, so no descriptor is closed twice.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        // The source is emptied before reset runs, so moving an object onto itself keeps the
        // descriptor open.
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
private:
    int fd_;
};

// Waits up to ms for data; false on timeout or error.
bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Collects one request, which may arrive in several pieces. It returns what came, even if that is
// too short or empty, and leaves the judgement to decode.
bytes read_request(int fd)
{
    bytes req;
    std::uint8_t buf[4096];
    // The header size until the header is in, then the length the header claims.
    std::size_t want = 12;
    for (;;) {
        // past the expected length, take only what is already there
        const int ms = req.size() < want ? 5000 : 0;
        // Each wait has its own limit of 5 seconds, so a slow client that keeps sending is not cut
        // off. Once the wanted length is reached the wait is 0, which picks up surplus bytes
        // without holding back the reply.
        if (!readable(fd, ms))
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        req.insert(req.end(), buf, buf + n);
        // The claimed length is held between 12 and 1 MiB: a claim of 5 counts as 12, and a huge
        // one can't keep the loop waiting for more than that. It changes only how long to wait,
        // not what is kept.
        if (req.size() >= 12 && want == 12)
            want = std::max<std::size_t>(12, std::min<std::uint32_t>(be32(req.data()), 1u << 20));
    }
    return req;
}

// Appends to out, so the caller clears it first. On a read error out may hold part of the file.
bool read_file(const char* path, bytes& out)
{
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    std::uint8_t buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0)
            return false;
        out.insert(out.end(), buf, buf + n);
    }
    return true;
}

// Adds numbered lines until there are enough bytes, then cuts. The first lines have 27 bytes each,
// so size 30 gives one whole line and the first 3 bytes of the next. The numbers let a reader spot
// a lost or repeated piece.
bytes pattern(std::size_t size)
{
    bytes out;
    char line[80];
    for (unsigned i = 0; out.size() < size; ++i) {
        const int n = std::snprintf(line, sizeof line, "line %05u of a long reply\n", i);
        out.insert(out.end(), line, line + n);
    }
    out.resize(size);
    return out;
}

// Carries on after a partial write or an interrupting signal. False means that some bytes may
// already have gone out.
bool write_all(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool save(const char* path, const bytes& req)
{
    // Beside the target, because rename can replace a file in one step only within one file
    // system.
    const std::string tmp = std::string(path) + ".tmp";
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), req.data(), req.size()))
        return false;
    // Closes the file before it gets its final name.
    fd.reset();
    // whole or absent: a reader never sees half a request
    return ::rename(tmp.c_str(), path) == 0;
}

void pause_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time left in t when a signal interrupts it, so the next round sleeps
    // only the remainder.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Accepts a decimal number only if it fills the whole string and lies in lo to hi. An empty string
// fails on end == s, 12x on the leftover x, and a value too big for long on errno. On failure out
// keeps its value.
bool number(const char* s, long lo, long hi, long& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Returns the exit status for main to pass on: 2 for bad options, while 1 is kept for socket
// errors.
int bad(const char* what)
{
    std::fprintf(stderr, "cmdserver: %s\n%s", what, usage_text);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    long port = 7001, count = 1, chunks = 1, gap = 20, size = 0;
    bool quiet = false, close_at_once = false;
    const char* raw_path = nullptr;
    bytes reply = {'o', 'k'};
    std::optional<replies::reply_table> table;
    std::string why;

    for (int c; (c = getopt(argc, argv, "p:n:qw:r:f:x:T:k:t:ch")) != -1;) {
        switch (c) {
        case 'p': if (!number(optarg, 1, 65535, port)) return bad("bad port"); break;
        case 'n': if (!number(optarg, 0, 1000000, count)) return bad("bad count"); break;
        case 'q': quiet = true; break;
        case 'w': raw_path = optarg; break;
        // The options -r, -f and -x drop a table loaded earlier, and -T overrides a fixed reply,
        // so the last of the four on the command line decides.
        case 'r': table.reset(); reply.clear(); if (!replies::parse_escapes(optarg, reply)) return bad("bad escape in -r"); break;
        case 'f': table.reset(); reply.clear(); if (!read_file(optarg, reply)) return bad("cannot read -f file"); break;
        case 'x': table.reset(); if (!number(optarg, 0, 1L << 28, size)) return bad("bad size"); reply = pattern(size); break;
        case 'T':
            // Reported without the usage text, so the line at fault is easy to see.
            if (!(table = replies::reply_table::load(optarg, why))) {
                std::fprintf(stderr, "cmdserver: reply table %s\n", why.c_str());
                return 2;
            }
            break;
        case 'k': if (!number(optarg, 1, 100000, chunks)) return bad("bad chunk count"); break;
        case 't': if (!number(optarg, 0, 60000, gap)) return bad("bad pause"); break;
        case 'c': close_at_once = true; break;
        case 'h': std::fputs(usage_text, stdout); return 0;
        default: return bad("bad option");
        }
    }
    if (optind != argc)
        return bad("unexpected argument");
    // A client that hangs up early would otherwise end the process by signal. Ignored, the write
    // fails instead, and the next connection can be served.
    std::signal(SIGPIPE, SIG_IGN);

    unique_fd srv(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(srv.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Loopback only, so other machines can't connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!srv || ::bind(srv.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(srv.get(), 8) != 0) {
        std::fprintf(stderr, "cmdserver: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("cmdserver: listening on 127.0.0.1:%ld\n", port);
    // Flushed at once, since stdout is buffered when it goes to a pipe and a waiting script would
    // not see the line. It comes after listen, so a client may connect as soon as it reads it.
    std::fflush(stdout);

    for (long served = 0; count == 0 || served < count; ++served) {
        // Lives for one round of the loop, so each way out of the round closes the connection. For
        // the client, that close marks the end of the reply.
        unique_fd conn(::accept4(srv.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            std::fprintf(stderr, "cmdserver: accept: %s\n", std::strerror(errno));
            return 1;
        }
        if (close_at_once) {
            std::printf("connection closed unread\n");
            std::fflush(stdout);
            // The loop's increment still runs, so these connections count towards -n.
            continue;
        }
        const bytes req = read_request(conn.get());
        // A failed save is only reported; the client still gets its reply.
        if (raw_path && !save(raw_path, req))
            std::fprintf(stderr, "cmdserver: cannot write %s: %s\n", raw_path, std::strerror(errno));
        if (!quiet) {
            decode(req);
            std::fflush(stdout);
        }
        const bytes& answer = table ? table->reply_for(req) : reply;
        const std::size_t n = answer.size();
        const std::size_t k = static_cast<std::size_t>(chunks);
        for (std::size_t i = 0; i < k; ++i) {
            // Splits without gaps or overlap, as each piece ends where the next begins: 10 bytes
            // in 3 chunks are 0 to 3, 3 to 6 and 6 to 10. With more chunks than bytes some pieces
            // are empty; they are not written, but their pause is kept.
            const std::size_t from = n * i / k, to = n * (i + 1) / k;
            if (i > 0)
                pause_ms(gap);
            if (to > from && !write_all(conn.get(), answer.data() + from, to - from))
                break;
        }
    }
    return 0;
}
