/*
 * Puts memory files in the place of descriptors 1 and 2, so that stdio output and direct writes
 * are both caught, and hands the contents back as two strings. The destructor also calls stop(),
 * which does nothing once the file slots are -1.
 */
#include "capture.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iconv.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace support {

capture::capture()
{
    // Text buffered earlier would otherwise land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        files_[i] = memfd_create("capture", MFD_CLOEXEC);
        saved_[i] = dup(i + 1);
        if (files_[i] < 0 || saved_[i] < 0)
            std::abort();
        dup2(files_[i], i + 1);
    }
}

static std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    // The duplicated descriptor shares this offset, which stands at the end after the writes.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, size_t(n));
    return s;
}

output capture::stop()
{
    output o;
    if (files_[0] < 0)
        return o;
    // Buffered text must reach the memory files before the old descriptors return.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        dup2(saved_[i], i + 1);
        close(saved_[i]);
        (i == 0 ? o.out : o.err) = slurp(files_[i]);
        close(files_[i]);
        files_[i] = saved_[i] = -1;
    }
    return o;
}

capture::~capture() { stop(); }

std::string gbk(std::string_view utf8)
{
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == iconv_t(-1))
        std::abort();
    // GBK needs at most two bytes per character.
    std::string in(utf8), out(utf8.size() * 2 + 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == size_t(-1)) {
        std::fprintf(stderr, "gbk: cannot convert \"%.*s\"\n", int(utf8.size()), utf8.data());
        std::abort();
    }
    out.resize(out.size() - ol);
    return out;
}

} // namespace support
