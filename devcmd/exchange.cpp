// The exchange lives apart from the packers: a build that links its own
// cmd_exchange (the fuzz harness of the command lines) keeps the rest.
#include "request.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { if (fd_ >= 0) ::close(fd_); }
    int get() const { return fd_; }
private:
    int fd_;
};

} // namespace

void cmd_print_reply(int sock, cmd_buffers& b)
{
    for (;;) {
        const ssize_t got = ::recv(sock, b.reply, sizeof b.reply, 0);
        if (got <= 0)
            break;
        const void* zero = std::memchr(b.reply, 0, static_cast<std::size_t>(got));
        const std::size_t shown = zero ? static_cast<std::size_t>(
                                             static_cast<const std::uint8_t*>(zero) - b.reply)
                                       : static_cast<std::size_t>(got);
        std::fwrite(b.reply, 1, shown, stdout);
        std::memset(b.reply, 0, sizeof b.reply);
    }
    std::fputs("\n", stdout);
}

int cmd_exchange(cmd_buffers& b, std::size_t length)
{
    unique_fd sock(::socket(AF_INET, SOCK_STREAM, 0));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("connect failre errno=%d", errno);
        return 0;
    }

    // One write of the whole request; its result is not examined. No SIGPIPE:
    // a server gone early must still end the run with the newline and 0.
    [[maybe_unused]] ssize_t w = ::send(sock.get(), b.request, length, MSG_NOSIGNAL);

    cmd_print_reply(sock.get(), b);
    return 0;
}
