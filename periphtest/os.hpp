// The kernel boundary of periphtest: every call that touches a device, the
// console, the clock or the heap goes through here.  The program links
// os_linux.cpp (straight to the C library); the tests link the simulated board.
// Results and errno follow the C library's conventions; nothing throws.
#pragma once

#include <cstddef>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>

namespace os {

int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);

// Requests whose third argument is a pointer, and those that take a number.
int ioctl(int fd, unsigned long request, void* arg);
int ioctl(int fd, unsigned long request, int value);

ssize_t read(int fd, void* buf, std::size_t n);
ssize_t write(int fd, const void* buf, std::size_t n);
off_t lseek(int fd, off_t offset, int whence);
int fsync(int fd);
// As the C library's: the error number as the result, errno untouched.
int posix_fadvise(int fd, off_t offset, off_t len, int advice);

int tcgetattr(int fd, termios* t);
int tcsetattr(int fd, int action, const termios* t);
int tcflush(int fd, int queue);
int cfsetispeed(termios* t, speed_t speed);
int cfsetospeed(termios* t, speed_t speed);

// select() for reading on descriptor 0 alone; same result and errno as select.
int select_console(timeval* timeout);

int stat(const char* path, struct stat* st);
int mount(const char* source, const char* target, const char* type,
          unsigned long flags, const void* data);
int umount(const char* target);
int statfs(const char* path, struct statfs* st);
int unlink(const char* path);

int usleep(useconds_t usec);
unsigned sleep(unsigned seconds);
int gettimeofday(timeval* tv);
void srandom(unsigned seed);
long random();

// Heap blocks large enough that their failure is worth handling (malloc/free).
void* alloc(std::size_t n);
void release(void* p);

// A persistent handler with SA_RESTART, as the C library's signal() installs it.
int install_signal(int sig, void (*handler)(int));

} // namespace os
