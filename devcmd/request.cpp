#include "request.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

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

void put_header(std::uint8_t* p, std::uint32_t total, std::uint32_t code, std::uint32_t param)
{
    p = put_be32(p, total);
    p = put_be32(p, code);
    put_be32(p, param);
}

} // namespace

int cmd_pack_plain(std::span<std::uint8_t> buf, std::uint32_t code)
{
    put_header(buf.data(), cmd_header_size, code, 0);
    return static_cast<int>(cmd_header_size);
}

std::size_t cmd_strings_size(std::span<const std::string_view> strings)
{
    std::size_t n = cmd_header_size;
    for (auto s : strings)
        n += 4 + s.size();
    return n;
}

int cmd_pack_strings(std::span<std::uint8_t> buf, std::uint32_t code, std::uint32_t param,
                     std::span<const std::string_view> strings)
{
    const std::size_t total = cmd_strings_size(strings);
    if (total > buf.size())
        return -1;
    std::uint8_t* p = buf.data() + cmd_header_size;
    for (auto s : strings) {
        p = put_be32(p, static_cast<std::uint32_t>(4 + s.size()));
        if (!s.empty())
            std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    put_header(buf.data(), static_cast<std::uint32_t>(total), code, param);
    return static_cast<int>(total);
}

int cmd_pack_argv(std::uint32_t code, int count, const char* const* vector, std::uint8_t* buffer,
                  int capacity)
{
    if (!buffer || !vector || capacity < static_cast<int>(cmd_header_size))
        return -1;
    std::size_t length = cmd_header_size;
    if (count > 0 && vector[0]) {
        for (int i = 0; i < count && vector[i]; ++i) {
            const std::size_t n = std::strlen(vector[i]);
            // room for the zero byte too: the strings never pass the buffer
            if (length + n >= static_cast<std::size_t>(capacity))
                break;
            std::memcpy(buffer + length, vector[i], n + 1);
            length += n + 1;
        }
    }
    put_header(buffer, static_cast<std::uint32_t>(length), code, static_cast<std::uint32_t>(count));
    return static_cast<int>(length);
}

int refuse_oversize(std::size_t size)
{
    std::printf("request too long: %zu bytes, the limit is %zu; nothing sent\n", size,
                request_capacity);
    return -1;
}

namespace {

// The reply bypasses stdio: setting up its buffer would cost more than the
// whole exchange.
void write_out(const void* data, std::size_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(1, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

} // namespace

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
    // goes first.
    std::fflush(stdout);

    // One write of the whole request; its result is not examined. No SIGPIPE:
    // a server gone early must still end the run with the newline and 0.
    [[maybe_unused]] ssize_t w = ::send(sock.get(), b.request, length, MSG_NOSIGNAL);

    for (;;) {
        const ssize_t got = ::recv(sock.get(), b.reply, sizeof b.reply, 0);
        if (got <= 0)
            break;
        const void* zero = std::memchr(b.reply, 0, static_cast<std::size_t>(got));
        const std::size_t shown = zero ? static_cast<std::size_t>(
                                             static_cast<const std::uint8_t*>(zero) - b.reply)
                                       : static_cast<std::size_t>(got);
        write_out(b.reply, shown);
        std::memset(b.reply, 0, sizeof b.reply);
    }
    write_out("\n", 1);
    return 0;
}
