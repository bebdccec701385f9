// printf into a UTF-8 text, then its GBK bytes: expected console lines.
#pragma once

#include "capture.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace support {

[[gnu::format(printf, 1, 2)]] inline std::string gbkf(const char* utf8_format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, utf8_format);
    std::vsnprintf(buf, sizeof buf, utf8_format, ap);
    va_end(ap);
    return gbk(buf);
}

inline std::string repeat(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

} // namespace support
