// devcmd's reply loop on a connection that delivers any sequence of chunks,
// then closes. Input: chunks, each a two-byte length (1 to 4096, taken
// modulo) and that many bytes; a short last chunk takes what is left.
// Property: the bytes printed are each chunk up to its first zero byte,
// chunk after chunk, then one newline.
#include "fuzz_support.hpp"
#include "exchange.hpp"

#include <sys/socket.h>

#include <cstring>
#include <string>

namespace {
fuzz::stdout_capture* capture;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    capture = new fuzz::stdout_capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A packet socket keeps the chunk boundaries that a stream would merge.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    const int big = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

    std::string want;
    for (std::size_t at = 0; at + 2 <= size;) {
        std::size_t len = (std::size_t{data[at]} << 8 | data[at + 1]) % reply_capacity + 1;
        at += 2;
        len = std::min(len, size - at);
        if (len == 0)
            break;
        const char* chunk = reinterpret_cast<const char*>(data + at);
        if (::send(sv[0], chunk, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len))
            std::abort();
        want.append(chunk, strnlen(chunk, len));
        at += len;
    }
    want += '\n';
    ::close(sv[0]);

    static cmd_buffers* b = new cmd_buffers;
    std::memset(b, 0, sizeof *b);
    capture->reset();
    cmd_print_reply(sv[1], *b);
    const std::string out = capture->take();
    ::close(sv[1]);
    if (out != want)
        fuzz::fail("printed reply", out, want);
    return 0;
}
