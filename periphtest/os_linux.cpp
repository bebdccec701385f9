// Forwards every call of os.hpp to the C library, and does nothing else.
#include "os.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace os {

// The leading :: is essential in these wrappers: inside the namespace a plain open would find the
// wrapper itself and recurse. The mode matters only when the flags can create a file.
int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int close(int fd) { return ::close(fd); }
int ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
// The C function is variadic, so the overload fixes the type passed on: a number goes as an int,
// not as a pointer.
int ioctl(int fd, unsigned long request, int value) { return ::ioctl(fd, request, value); }
ssize_t read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int fsync(int fd) { return ::fsync(fd); }
int posix_fadvise(int fd, off_t offset, off_t len, int advice) { return ::posix_fadvise(fd, offset, len, advice); }

int tcgetattr(int fd, termios* t) { return ::tcgetattr(fd, t); }
int tcsetattr(int fd, int action, const termios* t) { return ::tcsetattr(fd, action, t); }
int tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
int cfsetispeed(termios* t, speed_t speed) { return ::cfsetispeed(t, speed); }
int cfsetospeed(termios* t, speed_t speed) { return ::cfsetospeed(t, speed); }

// The first argument of select is the highest descriptor plus one, hence 1 for descriptor 0.
int select_console(timeval* timeout)
{
    // Built on each call because select overwrites the set with its result.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(0, &readable);
    return ::select(1, &readable, nullptr, nullptr, timeout);
}

int stat(const char* path, struct stat* st) { return ::stat(path, st); }
int mount(const char* source, const char* target, const char* type,
          unsigned long flags, const void* data)
{
    return ::mount(source, target, type, flags, data);
}
int umount(const char* target) { return ::umount(target); }
int statfs(const char* path, struct statfs* st) { return ::statfs(path, st); }
int unlink(const char* path) { return ::unlink(path); }

int usleep(useconds_t usec) { return ::usleep(usec); }
unsigned sleep(unsigned seconds) { return ::sleep(seconds); }
int gettimeofday(timeval* tv) { return ::gettimeofday(tv, nullptr); }
void srandom(unsigned seed) { ::srandom(seed); }
long random() { return ::random(); }

// Null on failure; callers must test it before use.
void* alloc(std::size_t n) { return std::malloc(n); }
// free accepts null, so releasing a block whose allocation failed does nothing.
void release(void* p) { std::free(p); }

int install_signal(int sig, void (*handler)(int))
{
    // Zeroed first so that no field is left indeterminate.
    struct sigaction sa {};
    sa.sa_handler = handler;
    // No other signal is held back while the handler runs; its own signal is, as SA_NODEFER is not
    // set.
    sigemptyset(&sa.sa_mask);
    // An interrupted read resumes after the handler, but select still returns with EINTR on Linux.
    sa.sa_flags = SA_RESTART;
    return ::sigaction(sig, &sa, nullptr);
}

} // namespace os
