// The real devcmd against command servers that misbehave: one that never
// answers, one that answers 100 MiB, one that resets the connection in the
// middle of its reply, ones that close or reset it before the request is
// written; and against one that counts the segments a request arrives in. Each server is a thread of this process, listening on
// 127.0.0.1:7001 in the process's own network namespace.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Generous bounds on waiting for something that should happen at once; a
// test fails on them, it never measures them.
constexpr auto patience = std::chrono::seconds(30);

struct fd_guard {
    int fd = -1;
    ~fd_guard() { if (fd >= 0) ::close(fd); }
};

// A socket listening on 127.0.0.1:7001, or -1.
int listen_on_7001()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Listens at once, serves one connection with `serve` on its own thread.
class server {
public:
    explicit server(std::function<void(int conn)> serve)
    {
        listen_.fd = listen_on_7001();
        ok_ = listen_.fd >= 0;
        if (ok_)
            thread_ = std::thread([this, serve] {
                fd_guard conn{::accept4(listen_.fd, nullptr, nullptr, SOCK_CLOEXEC)};
                if (conn.fd < 0)
                    return;
                conn_ = conn.fd;
                // The request: one write of at most 512 bytes.
                char req[512];
                request_bytes_ = ::recv(conn.fd, req, sizeof req, 0);
                got_request_ = true;
                serve(conn.fd);
            });
    }
    ~server() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return ok_; }
    bool got_request() const { return got_request_; }
    ssize_t request_bytes() const { return request_bytes_; }

private:
    fd_guard listen_;
    bool ok_ = false;
    std::thread thread_;
    std::atomic<int> conn_{-1};
    std::atomic<bool> got_request_{false};
    std::atomic<ssize_t> request_bytes_{-1};
};

// devcmd under a command name, its standard output on a pipe. With
// `filled`, the pipe is full before devcmd starts (how many bytes it holds
// goes there): devcmd's first write of its output waits until it is read.
struct child {
    pid_t pid = -1;
    int signal = 0;  // what ended it, after wait()
    fd_guard out;

    explicit child(const std::string& name) : child(std::vector<std::string>{name}) {}
    child(const std::vector<std::string>& args, std::size_t* filled = nullptr)
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return;
        out.fd = p[0];
        if (filled) {
            // non-blocking only while filling: devcmd gets the same open file
            *filled = 0;
            const int flags = ::fcntl(p[1], F_GETFL);
            ::fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
            const char block[4096] = {};
            for (ssize_t w; (w = ::write(p[1], block, sizeof block)) > 0;)
                *filled += static_cast<std::size_t>(w);
            ::fcntl(p[1], F_SETFL, flags);
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        const std::string path = std::string(DEVCMD_DIR) + "/" + args.at(0);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
    }
    ~child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Exit status and resource use; -1 when killed by a signal.
    int wait(rusage& ru)
    {
        int st = 0;
        while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
        }
        pid = -1;
        signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Reads what is there within ms; false at the end of the output.
    bool read_some(std::string& into, int ms)
    {
        pollfd p{out.fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return true;
        char buf[65536];
        const ssize_t n = ::read(out.fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::string read_all()
    {
        std::string s;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (read_some(s, 100) && std::chrono::steady_clock::now() < deadline) {
        }
        return s;
    }
};

// State letter and CPU ticks (user + system) from /proc/<pid>/stat.
bool proc_stat(pid_t pid, char& state, long& ticks)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    rest >> state;
    for (int i = 4; i <= 13 && rest >> field; ++i) {
    }
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks = utime + stime;
    return static_cast<bool>(rest);
}

bool wait_until(const std::function<bool()>& cond)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The bytes of the long reply: never zero, so every one of them is printed.
inline char reply_byte(std::size_t i)
{
    return static_cast<char>(1 + (i * 131 + i / 65536) % 255);
}

} // namespace

TEST(hostile_server, silent_server_is_waited_for_without_spinning)
{
    std::atomic<bool> release{false};
    server s([&](int) { wait_until([&] { return release.load(); }); });
    ASSERT_TRUE(s.ok());
    child c("getIp");
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(wait_until([&] { return s.got_request(); }));
    EXPECT_EQ(s.request_bytes(), 12);

    // A bounded wait while the client sits in its reply loop: it must stay
    // asleep in the kernel, and use next to no processor time (a client
    // that polled would show as running and burn the whole wait).
    char state = '?';
    long start = 0, now = 0;
    ASSERT_TRUE(proc_stat(c.pid, state, start));
    const long hz = ::sysconf(_SC_CLK_TCK);
    int running = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(proc_stat(c.pid, state, now)) << "devcmd ended without a reply";
        running += state == 'R';
    }
    EXPECT_LE(running, 2);
    EXPECT_LE(now - start, hz / 10) << "ticks used while waiting for the reply";

    std::string out;
    c.read_some(out, 0);
    EXPECT_EQ(out, "") << "nothing is printed before the server answers";

    ::kill(c.pid, SIGKILL);
    rusage ru{};
    EXPECT_EQ(c.wait(ru), -1);
    release = true;
}

namespace {

// Max RSS (KiB) and output of devcmd against a server sending `size` bytes;
// the output is checked byte by byte as it arrives.
struct big_run {
    int status = -2;
    long max_rss_kib = -1;
    std::size_t printed = 0;
    std::size_t first_wrong = std::string::npos;
    bool ends_with_newline = false;
};

big_run run_big(std::size_t size)
{
    big_run r;
    server s([size](int conn) {
        char buf[65536];
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t n = std::min(sizeof buf, size - sent);
            for (std::size_t k = 0; k < n; ++k)
                buf[k] = reply_byte(sent + k);
            const ssize_t w = ::send(conn, buf, n, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            sent += static_cast<std::size_t>(w);
        }
    });
    if (!s.ok())
        return r;
    child c("getIp");
    if (c.pid <= 0)
        return r;
    char buf[65536];
    char last = 0;
    for (;;) {
        const ssize_t n = ::read(c.out.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t k = 0; k < n; ++k, ++r.printed) {
            const char want = r.printed < size ? reply_byte(r.printed) : '\n';
            if (buf[k] != want && r.first_wrong == std::string::npos)
                r.first_wrong = r.printed;
        }
        last = buf[n - 1];
    }
    r.ends_with_newline = last == '\n';
    rusage ru{};
    r.status = c.wait(ru);
    r.max_rss_kib = ru.ru_maxrss;
    return r;
}

} // namespace

TEST(hostile_server, hundred_megabyte_reply_printed_whole_in_bounded_memory)
{
    const big_run small = run_big(2);
    ASSERT_EQ(small.status, 0);
    ASSERT_EQ(small.printed, 3u);

    constexpr std::size_t size = 100u << 20;
    const big_run big = run_big(size);
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(big.printed, size + 1);
    EXPECT_EQ(big.first_wrong, std::string::npos) << "first wrong byte at " << big.first_wrong;
    EXPECT_TRUE(big.ends_with_newline);
    // The reply passes through the 4 KiB buffer: the client grows by far
    // less than the reply, whatever the build adds to its baseline.
    EXPECT_LT(big.max_rss_kib - small.max_rss_kib, 16 * 1024)
        << "max RSS " << big.max_rss_kib << " KiB against " << small.max_rss_kib << " KiB";
}

namespace {

// The client's connection to port 7001 in /proc/net/tcp of this namespace:
// its TCP state and its unread bytes (rx_queue); false when there is none
// (never made, or closed by a reset).
bool client_socket(unsigned short client_port, unsigned& state, long& unread)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", client_port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, st, queues;
        in >> slot >> local >> remote >> st >> queues;
        if (local.size() >= 5 && local.substr(local.size() - 5) == want && remote.ends_with(":1B59")) {
            state = static_cast<unsigned>(std::stoul(st, nullptr, 16));
            unread = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
            return true;
        }
    }
    return false;
}

// Its unread bytes; -1 when there is no such socket.
long client_unread(unsigned short client_port)
{
    unsigned state = 0;
    long unread = -1;
    return client_socket(client_port, state, unread) ? unread : -1;
}

constexpr unsigned tcp_close_wait = 0x08;

bool client_in(unsigned short client_port, unsigned want)
{
    unsigned state = 0;
    long unread = 0;
    return client_socket(client_port, state, unread) && state == want;
}

bool client_gone(unsigned short client_port)
{
    unsigned state = 0;
    long unread = 0;
    return !client_socket(client_port, state, unread);
}

} // namespace

TEST(hostile_server, reset_mid_reply_ends_with_the_newline_and_status_0)
{
    const std::string part1 = "first part of the reply, ";
    const std::string part2 = "and the second";
    std::atomic<bool> reset_done{false};
    server s([&](int conn) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len);
        const unsigned short port = ntohs(peer.sin_port);
        // Each part is read by the client before the next step, so the
        // reset comes in the middle of the reply, not before its start.
        for (const std::string* part : {&part1, &part2}) {
            ::send(conn, part->data(), part->size(), MSG_NOSIGNAL);
            wait_until([&] {
                int unsent = 0;
                ::ioctl(conn, SIOCOUTQ, &unsent);
                return unsent == 0 && client_unread(port) == 0;
            });
        }
        const linger hard{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        reset_done = true; // the guard's close sends the reset
    });
    ASSERT_TRUE(s.ok());
    child c("getIp");
    ASSERT_GT(c.pid, 0);
    const std::string out = c.read_all();
    rusage ru{};
    EXPECT_EQ(c.wait(ru), 0);
    EXPECT_EQ(out, part1 + part2 + "\n");
    EXPECT_TRUE(reset_done);
}

TEST(hostile_server, gone_before_the_request_is_written)
{
    // The server ends the connection before the request leaves: devcmd is
    // held at its first output, which comes after the connect and before
    // the write, until the server is done. After a close and then a reset
    // the write meets EPIPE, which would raise SIGPIPE.
    enum class ending { close, reset, close_then_reset };
    const std::string dm365 = "dm365 ------<ve_info-qm>\n";
    const struct {
        const char* name;
        ending how;
        std::vector<std::string> argv;
        std::string out;
    } cases[] = {
        {"close", ending::close, {"dm365", "x"}, dm365 + "\n"},
        {"reset", ending::reset, {"dm365", "x"}, dm365 + "\n"},
        {"close, then reset", ending::close_then_reset, {"dm365", "x"}, dm365 + "\n"},
        {"close, then reset", ending::close_then_reset, {"setDebug", "-l", "9"},
         "level is out range!!! level is 0~7\n\n"},
    };
    const linger hard{1, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.argv[0]);
        fd_guard listening{listen_on_7001()};
        ASSERT_GE(listening.fd, 0);
        std::size_t filled = 0;
        child cl(c.argv, &filled);
        ASSERT_GT(cl.pid, 0);
        ASSERT_GT(filled, 0u);

        pollfd p{listening.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(patience / std::chrono::milliseconds(1))), 1);
        fd_guard conn{::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC)};
        ASSERT_GE(conn.fd, 0);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(conn.fd, reinterpret_cast<sockaddr*>(&peer), &len);
        const unsigned short port = ntohs(peer.sin_port);
        if (c.how != ending::reset) {
            ::shutdown(conn.fd, SHUT_WR);
            ASSERT_TRUE(wait_until([&] { return client_in(port, tcp_close_wait); }));
        }
        if (c.how == ending::close) {
            ::close(std::exchange(conn.fd, -1));
        } else {
            ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(std::exchange(conn.fd, -1));
            ASSERT_TRUE(wait_until([&] { return client_gone(port); }));
        }

        // the server is done: devcmd may go on
        std::string out = cl.read_all();
        ASSERT_GE(out.size(), filled);
        out.erase(0, filled);
        rusage ru{};
        const int status = cl.wait(ru);
        EXPECT_EQ(cl.signal, 0) << strsignal(cl.signal);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.out);
    }
}

TEST(request_on_the_wire, leaves_in_one_write)
{
    // The server reads the whole request, then asks its socket how many
    // segments with data brought it: a request written in pieces arrives
    // in as many, however the reads join them.
    const struct {
        std::vector<std::string> argv;
        std::size_t length;
    } cases[] = {
        {{"getIp"}, 12},
        {{"setPort", "8000"}, 20},
        {{"camCmd", "a", "b", "c"}, 27},
        {{"setDebug", "-l", "2"}, 48},
        {{"WriteSensor", "0x10", "0xff"}, 25},
        {{"gdbcfg", std::string(492, 'g')}, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        std::atomic<std::size_t> received{0};
        std::atomic<long> segments{-1};
        server s([&](int conn) {
            std::size_t got = 0;
            char buf[512];
            while (got + static_cast<std::size_t>(s.request_bytes()) < c.length) {
                const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            received = got + static_cast<std::size_t>(s.request_bytes());
            tcp_info info{};
            socklen_t len = sizeof info;
            if (::getsockopt(conn, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
                segments = info.tcpi_data_segs_in;
        });
        ASSERT_TRUE(s.ok());
        child cl(c.argv);
        ASSERT_GT(cl.pid, 0);
        cl.read_all();
        rusage ru{};
        EXPECT_EQ(cl.wait(ru), 0);
        s.join();
        EXPECT_EQ(received, c.length);
        EXPECT_EQ(segments, 1);
    }
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!enter_private_network(why)) {
        std::fprintf(stderr, "devcmd hostile-server tests need a private network namespace: %s\n", why.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
