/*
 * Runs devcmd with its output on a memory file or a pseudo-terminal, and starts CMDSERVER as the
 * peer it talks to over loopback. The stand_in constructor returns once the server has announced
 * that it listens, or has failed to; the client runs next, and finish() then reaps the server and
 * gathers its printed text and the saved request. The destructor goes through finish() too before
 * it removes the temporary directory. The byte builders at the end make requests from big-endian
 * words, independently of the two programs.
 */
#include "harness.hpp"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr unsigned server_port = 7001;

struct fd_closer {
    int fd;
    ~fd_closer() { if (fd >= 0) ::close(fd); }
};

// The pointers refer to the strings in args, which must outlive the result and stay unmodified.
// The closing null is what exec and spawn take as the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (const auto& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Reaps the child, retrying when a signal interrupts the wait; a child ended by a signal gives -1.
int wait_status(pid_t pid)
{
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A connection to 127.0.0.1:7001 that the server has yet to finish with:
// queued on its listening socket, or open on its side. Sockets of servers
// and clients already gone linger only in closing states, never in these.
bool server_has_a_connection()
{
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (!f)
        return true;  // cannot tell: wait for the server
    char line[512];
    bool found = false;
    std::fgets(line, sizeof line, f);
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line, " %*u: %*8x:%x %*8x:%*x %x %lx:%lx", &local_port, &state, &tx, &rx) != 5
            || local_port != server_port)
            continue;
        constexpr unsigned established = 0x01, syn_recv = 0x03, close_wait = 0x08, listen = 0x0A;
        found = state == established || state == syn_recv || state == close_wait
             || (state == listen && rx > 0);  // rx of a listening socket: its accept queue
    }
    std::fclose(f);
    return found;
}

// A name with a slash is refused so the lookup stays directly inside DEVCMD_DIR. Only a symbolic
// link counts, so a regular file there is not a command name.
bool is_command_name(const std::string& s)
{
    return !s.empty() && s.find('/') == std::string::npos
        && std::filesystem::is_symlink(std::string(DEVCMD_DIR) + "/" + s);
}

} // namespace

bool enter_private_network(std::string& why)
{
    // Moves only the calling thread; threads and children started afterwards inherit the new
    // namespace, so this belongs before them. It fails without the needed privilege.
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    fd_closer s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s.fd < 0 || ::ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) {
        why = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
        return false;
    }
    // A new namespace starts with lo down. The current flags were read first so that setting
    // IFF_UP keeps the others.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.fd, SIOCSIFFLAGS, &ifr) != 0) {
        why = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
        return false;
    }
    return true;
}

run_result run_devcmd(const std::vector<std::string>& args, stdout_kind kind, std::string* pty_name,
                      run_options options)
{
    // at(0) throws on an empty list, so args needs at least the name.
    const std::string path = is_command_name(args.at(0)) ? std::string(DEVCMD_DIR) + "/" + args[0]
                                                          : std::string(DEVCMD_DIR) + "/devcmd";
    if (kind == stdout_kind::capture)
        return devcmd_test::run_program(path, args, options);

    run_result r;
    fd_closer master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0)
        return r;
    const char* name = ::ptsname(master.fd);
    if (!name)
        return r;
    if (pty_name)
        *pty_name = name;
    fd_closer slave{::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (slave.fd < 0)
        return r;
    // Replaces whatever stdout_fd the caller set: in pty mode the output goes to the terminal.
    options.stdout_fd = slave.fd;
    r = devcmd_test::run_program(path, args, options);
    ::close(slave.fd);
    // Keeps the guard from closing the same number a second time.
    slave.fd = -1;
    // the child has ended: everything it wrote is waiting on the master
    char buf[4096];
    // The zero timeout means this never waits: once the buffered output is drained, POLLIN is no
    // longer set and the loop ends. By default the terminal turns each "\n" into "\r\n", and r.out
    // keeps that.
    for (;;) {
        pollfd p{master.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        const ssize_t n = ::read(master.fd, buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

stand_in::stand_in(std::vector<std::string> options)
{
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/devcmd-test-XXXXXX";
    // mkdtemp replaces the X's inside t itself, so t holds the real name afterwards. On failure
    // dir_ stays empty and ready() is false.
    if (!::mkdtemp(t.data()))
        return;
    dir_ = t;

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> args = {CMDSERVER, "-n", "1", "-w", dir_ + "/request"};
    args.insert(args.end(), options.begin(), options.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends are close-on-exec; the copy made on descriptor 1 is not, so it alone survives
    // into the server.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    auto argv = c_argv(args);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, CMDSERVER, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out_ = p[0];
    if (rc != 0)
        return;
    pid_ = pid;

    // ready once it says it listens
    std::string line;
    char c;
    // One byte at a time, so nothing after the first newline is consumed: it stays in the pipe for
    // finish() to put in decoded_. Each byte may take up to 10 seconds.
    while (line.find('\n') == std::string::npos) {
        pollfd pf{out_, POLLIN, 0};
        if (::poll(&pf, 1, 10000) <= 0 || ::read(out_, &c, 1) != 1)
            break;
        line += c;
    }
    // A timeout, an early end of output or a different first line all count as a failed start: the
    // server is killed and reaped, and ready() turns false.
    if (line.rfind("cmdserver: listening on 127.0.0.1:", 0) != 0) {
        ::kill(pid_, SIGKILL);
        wait_status(pid_);
        pid_ = -1;
    }
}

// May be called again, as the destructor does: pid_ and out_ are -1 after the first call, so
// reaping and draining are skipped and decoded_ keeps its text.
std::optional<bytes> stand_in::finish()
{
    const std::string raw = dir_ + "/request";
    std::optional<bytes> req;
    if (pid_ > 0) {
        // The client has ended. A connection it made is either still with
        // the server or already saved (the server saves before it closes):
        // only when neither is the case did nothing reach the server.
        if (!server_has_a_connection() && !std::filesystem::exists(raw))
            ::kill(pid_, SIGTERM);
        wait_status(pid_);
        pid_ = -1;
    }
    if (out_ >= 0) {
        char buf[4096];
        // The server has been reaped and the constructor closed this process's write end, so the
        // read reaches end of file.
        for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;)
            decoded_.append(buf, static_cast<std::size_t>(n));
        ::close(out_);
        out_ = -1;
    }
    if (std::filesystem::exists(raw)) {
        fd_closer fd{::open(raw.c_str(), O_RDONLY | O_CLOEXEC)};
        const std::string s = devcmd_test::read_from_start(fd.fd);
        req = bytes(s.begin(), s.end());
    }
    return req;
}

stand_in::~stand_in()
{
    finish();
    if (!dir_.empty()) {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Most significant byte first: 27 (0x1B) becomes 00 00 00 1B.
bytes be32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Three words, 12 bytes; total is written as given, so the caller must already have counted these
// 12.
bytes header(std::uint32_t total, std::uint32_t code, std::uint32_t param)
{
    bytes b = be32(total);
    for (auto w : {code, param}) {
        const bytes x = be32(w);
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

// Each string follows a length word that counts itself too, with no terminator. For "a", "b", "c"
// each length is 5 and total is 12 + 3 * 5 = 27.
bytes strings_request(std::uint32_t code, std::uint32_t param, const std::vector<std::string>& args)
{
    std::uint32_t total = 12;
    for (const auto& a : args)
        total += 4 + static_cast<std::uint32_t>(a.size());
    bytes b = header(total, code, param);
    for (const auto& a : args) {
        const bytes len = be32(4 + static_cast<std::uint32_t>(a.size()));
        b.insert(b.end(), len.begin(), len.end());
        b.insert(b.end(), a.begin(), a.end());
    }
    return b;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

