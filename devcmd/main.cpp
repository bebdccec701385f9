#include "commands.hpp"
#include "exchange.hpp"
#include "usage.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether fd is closed. On ARM Linux by its own system call: the C
// library's fcntl would be one more symbol bound at every start, the most a
// plain exchange costs beside the exchange itself.
bool closed(int fd)
{
#if defined(__linux__) && defined(__arm__) && defined(__ARM_EABI__)
    // r7 saved here: in Thumb code it may be the frame pointer
    register long r0 __asm__("r0") = fd;
    register long r1 __asm__("r1") = F_GETFD;
    __asm__ volatile("push {r7}\n\tmov r7, %[nr]\n\tsvc #0\n\tpop {r7}"
                     : "+r"(r0) : "r"(r1), [nr] "i"(SYS_fcntl64) : "memory");
    return r0 == -EBADF;
#else
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
#endif
}

// A descriptor 0, 1 or 2 closed at the start would be the next one opened,
// the socket: the reply would then go back into the connection. /dev/null
// stands in for each one closed (one fcntl each when all are open).
bool standard_descriptors_safe()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (!closed(fd))
            continue;
        // the lower ones are open, so this is fd itself
        const int null = ::open("/dev/null", O_RDWR);
        if (null != fd) {
            if (null >= 0)
                ::close(null);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // zeroed at every start; requests are built and sent from here
    static cmd_buffers buffers{};

    if (!standard_descriptors_safe())
        return -1;
    const char* name = argc > 0 && argv[0] ? argv[0] : "";
    const command* row = find_command(name);
    if (!row) {
        std::printf("Input error argv[0]=%s.\n", name);
        print_usage();
        return 0;
    }
    return row->run(*row, argc, argv, buffers);
}
