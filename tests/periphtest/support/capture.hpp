// Output capture and GBK helpers for the periphtest suites.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace support {

struct output {
    std::string out; // descriptor 1
    std::string err; // descriptor 2
};

// Redirects descriptors 1 and 2 into temporary files until stop().
class capture {
public:
    capture();
    ~capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;
    output stop();

private:
    int saved_[2] = {-1, -1};
    int files_[2] = {-1, -1};
};

template <class F>
output captured(F&& f)
{
    capture c;
    std::forward<F>(f)();
    return c.stop();
}

// The GBK bytes of a UTF-8 text (iconv); aborts the test on a bad text.
std::string gbk(std::string_view utf8);

} // namespace support
