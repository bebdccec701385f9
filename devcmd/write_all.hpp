#pragma once
// All of a buffer to a descriptor, past short writes and signals; a write
// that fails ends it (there is nobody left to tell).
#include <cerrno>
#include <cstddef>
#include <unistd.h>

inline void write_all(int fd, const void* data, std::size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}
