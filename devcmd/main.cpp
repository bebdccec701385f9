#include "commands.hpp"
#include "exchange.hpp"
#include "usage.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A descriptor 0, 1 or 2 closed at the start would be the next one opened,
// the socket: the reply would then go back into the connection. /dev/null
// stands in for each one closed (one fcntl each when all are open).
bool standard_descriptors_safe()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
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
