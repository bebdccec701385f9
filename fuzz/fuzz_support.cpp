/*
 * Counts the entries of /proc/self/fd, so that a harness can compare the number before and after a
 * call.
 */
#include "fuzz_support.hpp"

#include <dirent.h>

namespace fuzz {

int open_fd_count()
{
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

} // namespace fuzz
