// The exchange is a target of its own (devcmd_exchange): the program links
// it, the fuzz harness of the command lines links its own cmd_exchange.
#include "exchange.hpp"
#include "unique_fd.hpp"
#include "write_all.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The reply bypasses stdio: setting up its buffer would cost more than the
// whole exchange.
void cmd_print_reply(int sock, cmd_buffers& b)
{
    for (;;) {
        const ssize_t got = ::recv(sock, b.reply, sizeof b.reply, 0);
        if (got <= 0)
            break;
        // By hand, not memchr: a reply is a few bytes, and each C library
        // function a run calls first costs a symbol look-up. Only the bytes
        // received are read, so the buffer needs no clearing between chunks.
        std::size_t shown = 0;
        while (shown < static_cast<std::size_t>(got) && b.reply[shown] != 0)
            ++shown;
        write_all(1, b.reply, shown);
    }
    write_all(1, "\n", 1);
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

    // The reply goes to descriptor 1 as it arrives; what was printed before
    // goes first (all streams: only stdout holds any, and naming stdout
    // would cost a symbol look-up at every start).
    std::fflush(nullptr);

    // One write of the whole request; its result is not examined. No SIGPIPE:
    // a server gone early must still end the run with the newline and 0.
    [[maybe_unused]] ssize_t w = ::send(sock.get(), b.request, length, MSG_NOSIGNAL);

    cmd_print_reply(sock.get(), b);
    return 0;
}
