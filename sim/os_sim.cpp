// os.hpp on the simulated board: each call asks the fault plan what happens
// to it, then goes to the board's device for its descriptor or path.
#include "os.hpp"
#include "sim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Takes the negative form that devices use. The int -1 also serves the callers that return ssize_t
// or off_t.
int fail(int neg_errno)
{
    errno = -neg_errno;
    return -1;
}

// Turns a device's answer into the libc form: -5 becomes a return of -1 with errno 5. Zero and
// positive results pass through and leave errno as it was.
template <class T>
T result(T r)
{
    if (r < 0) {
        errno = int(-r);
        return T(-1);
    }
    return r;
}

// The plan's answer for a call on a descriptor, named after its path.
sim::outcome ask(const char* what, int fd, unsigned long request = 0)
{
    std::string name = std::string(what) + " " + sim::current().descriptors().name(fd);
    // Request 0 stands for "no request code", so the name then ends with the path.
    if (request) {
        char code[24];
        std::snprintf(code, sizeof code, " 0x%lX", request);
        name += code;
    }
    return sim::plan().take(name);
}

int faulted(const char* what, int fd, unsigned long request = 0) { return ask(what, fd, request).err; }

// A null path leaves just the word and a space, which a rule of that one word still matches.
int faulted_path(const char* what, const char* path)
{
    return sim::plan().take(std::string(what) + " " + (path ? path : "")).err;
}

struct flag_name { unsigned long bit; const char* name; };

// Named bits joined by '|', whatever is left in hex.
std::string flag_names(unsigned long flags, std::initializer_list<flag_name> names, std::string out)
{
    // All bits of an entry must be set, and they are cleared once named, so the order of the list
    // matters. On Linux O_SYNC contains the O_DSYNC bit: listed first, it prints alone, while a
    // plain O_DSYNC fails the O_SYNC test and prints as itself.
    for (const flag_name& f : names)
        if ((flags & f.bit) == f.bit) {
            out += (out.empty() ? "" : "|") + std::string(f.name);
            flags &= ~f.bit;
        }
    if (flags) {
        char rest[24];
        std::snprintf(rest, sizeof rest, "0x%lX", flags);
        out += (out.empty() ? "" : "|") + std::string(rest);
    }
    return out.empty() ? "0" : out;
}

std::string open_flags(int flags, mode_t mode)
{
    const int acc = flags & O_ACCMODE;
    // The access mode is a number, not a set of bits: O_RDONLY is 0 and would pass the bit test
    // for any flags. It is therefore cut out and given as the start of the text.
    // O_WRONLY|O_CREAT|O_TRUNC with mode 0644 prints as "O_WRONLY|O_CREAT|O_TRUNC 0644".
    std::string out = flag_names(unsigned(flags & ~O_ACCMODE),
                                 {{O_CREAT, "O_CREAT"}, {O_EXCL, "O_EXCL"}, {O_TRUNC, "O_TRUNC"},
                                  {O_APPEND, "O_APPEND"}, {O_NONBLOCK, "O_NONBLOCK"}, {O_SYNC, "O_SYNC"},
                                  {O_DSYNC, "O_DSYNC"}, {O_NOCTTY, "O_NOCTTY"}, {O_CLOEXEC, "O_CLOEXEC"}},
                                 acc == O_RDONLY ? "O_RDONLY" : acc == O_WRONLY ? "O_WRONLY"
                                 : acc == O_RDWR ? "O_RDWR" : "O_ACCMODE");
    if (flags & O_CREAT) {
        char m[16];
        std::snprintf(m, sizeof m, " 0%o", unsigned(mode));
        out += m;
    }
    return out;
}

std::string mount_flags(unsigned long flags)
{
    return flag_names(flags, {{MS_RDONLY, "MS_RDONLY"}, {MS_NOSUID, "MS_NOSUID"}, {MS_NODEV, "MS_NODEV"},
                              {MS_NOEXEC, "MS_NOEXEC"}, {MS_SYNCHRONOUS, "MS_SYNCHRONOUS"},
                              {MS_REMOUNT, "MS_REMOUNT"}},
                      "");
}

std::string fadvise_name(int advice)
{
    switch (advice) {
    case POSIX_FADV_NORMAL: return "POSIX_FADV_NORMAL";
    case POSIX_FADV_RANDOM: return "POSIX_FADV_RANDOM";
    case POSIX_FADV_SEQUENTIAL: return "POSIX_FADV_SEQUENTIAL";
    case POSIX_FADV_WILLNEED: return "POSIX_FADV_WILLNEED";
    case POSIX_FADV_DONTNEED: return "POSIX_FADV_DONTNEED";
    case POSIX_FADV_NOREUSE: return "POSIX_FADV_NOREUSE";
    default: return std::to_string(advice);
    }
}

// "WHAT PATH[REST]" in the device log, for a descriptor the board knows.
void log_fd_event(int fd, const char* what, const std::string& rest = "")
{
    auto& b = sim::current();
    b.log_device(std::string(what) + " " + b.descriptors().name(fd) + rest);
}

// Sets errno itself, so callers return a bare -1 for null and must not pass it through result(),
// which would overwrite errno with 1.
sim::device* dev_or_ebadf(int fd)
{
    sim::device* d = sim::current().at(fd);
    if (!d)
        errno = EBADF;
    return d;
}

} // namespace

namespace os {

// Does not ask the plan itself; whatever b.open() answers is taken as the outcome. The log line is
// written after the attempt, since it carries " failed", and errno is set last so that logging
// cannot disturb it.
int open(const char* path, int flags, mode_t mode)
{
    auto& b = sim::current();
    int r = b.open(path, flags, mode);
    b.log_device("open " + std::string(path ? path : "") + " " + open_flags(flags, mode) + (r < 0 ? " failed" : ""));
    return result(r);
}

int close(int fd)
{
    auto& b = sim::current();
    // The name has to be read while the descriptor is still open. Descriptor 0 and unknown
    // descriptors leave no log line.
    if (fd != 0 && b.at(fd))
        b.log_device("close " + b.descriptors().name(fd));
    return result(b.close(fd));
}

// The plan is asked before the descriptor is looked up, as in the other descriptor calls below. A
// planned fault thus wins over EBADF, and the device never sees the call.
int ioctl(int fd, unsigned long request, void* arg)
{
    if (int err = faulted("ioctl", fd, request))
        return fail(-err);
    sim::device* d = dev_or_ebadf(fd);
    return d ? result(d->ioctl(request, arg)) : -1;
}

// Chosen by the type of the third argument: an int goes to the device's ioctl_value(), a pointer
// to ioctl(). The plan sees the same name for both.
int ioctl(int fd, unsigned long request, int value)
{
    if (int err = faulted("ioctl", fd, request))
        return fail(-err);
    sim::device* d = dev_or_ebadf(fd);
    return d ? result(d->ioctl_value(request, value)) : -1;
}

ssize_t read(int fd, void* buf, std::size_t n)
{
    sim::outcome o = ask("read", fd);
    if (o.err)
        return fail(-o.err);
    sim::device* d = dev_or_ebadf(fd);
    // A short transfer is made by shrinking the request: with moves(15) and n = 100 the device is
    // asked for 15 bytes and needs to know nothing of the plan.
    return d ? result(d->read(buf, std::min(n, o.most))) : -1;
}

ssize_t write(int fd, const void* buf, std::size_t n)
{
    // Standard output and error are the test process's own (captured by the tests).
    if (fd == 1 || fd == 2)
        return ::write(fd, buf, n);
    // Writes to descriptors 1 and 2 have returned by now, so they are neither listed in the plan's
    // calls nor counted by its rules.
    sim::outcome o = ask("write", fd);
    if (o.err)
        return fail(-o.err);
    sim::device* d = dev_or_ebadf(fd);
    return d ? result(d->write(buf, std::min(n, o.most))) : -1;
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (int err = faulted("lseek", fd))
        return fail(-err);
    sim::device* d = dev_or_ebadf(fd);
    return d ? result(d->lseek(offset, whence)) : -1;
}

int fsync(int fd)
{
    // Logged before the plan is asked, so an fsync that is made to fail still shows in the device
    // log.
    log_fd_event(fd, "fsync");
    if (int err = faulted("fsync", fd))
        return fail(-err);
    sim::device* d = dev_or_ebadf(fd);
    return d ? result(d->fsync()) : -1;
}

// Follows POSIX in returning the error number itself and leaving errno alone. That is why it
// avoids fail() and dev_or_ebadf() and negates the device's answer: -EIO from the device is
// returned as EIO.
int posix_fadvise(int fd, off_t offset, off_t len, int advice)
{
    log_fd_event(fd, "fadvise", " " + std::to_string(offset) + " " + std::to_string(len) + " " +
                                    fadvise_name(advice));
    if (int err = faulted("fadvise", fd))
        return err;
    sim::device* d = sim::current().at(fd);
    if (!d)
        return EBADF;
    return -d->fadvise(offset, len, advice);
}

int tcgetattr(int fd, termios* t)
{
    if (int err = faulted("tcgetattr", fd))
        return fail(-err);
    sim::device* d = dev_or_ebadf(fd);
    return d ? result(d->tcgetattr(t)) : -1;
}

int tcsetattr(int fd, int action, const termios* t)
{
    if (int err = faulted("tcsetattr", fd))
        return fail(-err);
    sim::device* d = dev_or_ebadf(fd);
    return d ? result(d->tcsetattr(action, t)) : -1;
}

int tcflush(int fd, int queue)
{
    if (int err = faulted("tcflush", fd))
        return fail(-err);
    sim::device* d = dev_or_ebadf(fd);
    return d ? result(d->tcflush(queue)) : -1;
}

int cfsetispeed(termios* t, speed_t speed)
{
    // There is no descriptor here, so the bare function name is what a rule matches. Without a
    // fault the C library's own function edits the caller's termios.
    if (int err = sim::plan().take("cfsetispeed").err)
        return fail(-err);
    return ::cfsetispeed(t, speed);
}

int cfsetospeed(termios* t, speed_t speed)
{
    if (int err = sim::plan().take("cfsetospeed").err)
        return fail(-err);
    return ::cfsetospeed(t, speed);
}

int select_console(timeval* timeout) { return result(sim::console().select(timeout)); }

int stat(const char* path, struct stat* st)
{
    if (int err = faulted_path("stat", path))
        return fail(-err);
    auto dev = sim::current().node(path ? path : "");
    if (!dev)
        return fail(-ENOENT);
    // Only st_mode carries information; every other field reads as zero, including size and times.
    std::memset(st, 0, sizeof *st);
    st->st_mode = dev->mode();
    return 0;
}

int mount(const char* source, const char* target, const char* type, unsigned long flags, const void*)
{
    auto& b = sim::current();
    b.log_device("mount " + std::string(source ? source : "") + " " + (target ? target : "") + " " +
                 (type ? type : "") + " " + mount_flags(flags));
    // Asked by source, whereas umount is asked by target: a rule for one does not match the other.
    // The unnamed data argument is ignored. With no filesystem on the board the mount fails with
    // ENODEV.
    if (int err = faulted_path("mount", source))
        return fail(-err);
    sim::filesystem* fs = b.fs();
    return fs ? result(fs->mount(source, target, type, flags)) : fail(-ENODEV);
}

int umount(const char* target)
{
    sim::current().log_device("umount " + std::string(target ? target : ""));
    if (int err = faulted_path("umount", target))
        return fail(-err);
    sim::filesystem* fs = sim::current().fs();
    return fs ? result(fs->umount(target)) : fail(-EINVAL);
}

int statfs(const char* path, struct statfs* st)
{
    // Unlike mount and umount, statfs and unlink add no line to the device log here; they show
    // only in the plan's list of calls.
    if (int err = faulted_path("statfs", path))
        return fail(-err);
    sim::filesystem* fs = sim::current().fs();
    return fs ? result(fs->statfs(path, st)) : fail(-ENOENT);
}

int unlink(const char* path)
{
    if (int err = faulted_path("unlink", path))
        return fail(-err);
    sim::filesystem* fs = sim::current().fs();
    return fs ? result(fs->unlink(path)) : fail(-ENOENT);
}

int usleep(useconds_t usec)
{
    auto& c = sim::clock();
    // The full request is noted before sleeping, so an interrupted sleep is on record with the
    // time asked for. Sleeping less than that returns EINTR at once, and the plan is not asked, so
    // its usleep countdowns do not move.
    c.note_sleep(usec);
    if (c.sleep(usec) < usec)
        return fail(-EINTR);
    // Asked after the sleep: a failed usleep still passes its time.
    if (int err = sim::plan().take_unlisted("usleep").err)
        return fail(-err);
    return 0;
}

unsigned sleep(unsigned seconds)
{
    auto& c = sim::clock();
    // Widened before multiplying, since 5000 s is already 5000000000 us, more than 32 bits hold.
    // If sleep(3) is cut short after 1.2 s, (3000000 - 1200000 + 999999) / 1000000 gives 2 seconds
    // left.
    const std::uint64_t us = std::uint64_t(seconds) * 1000000;
    c.note_sleep(us);
    // Cut short by a signal: the seconds left, rounded up.
    return unsigned((us - c.sleep(us) + 999999) / 1000000);
}

int gettimeofday(timeval* tv)
{
    *tv = sim::clock().wall();
    return 0;
}

void srandom(unsigned seed) { sim::current().srandom(seed); }
long random() { return sim::current().next_random(); }

void* alloc(std::size_t n)
{
    // Any error in the plan's outcome ends as ENOMEM, even the default EIO. An outcome from
    // moves() carries no error and lets the allocation go ahead.
    if (sim::plan().take("alloc " + std::to_string(n)).err) {
        errno = ENOMEM;
        return nullptr;
    }
    return sim::current().alloc(n);
}
void release(void* p) { sim::current().release(p); }

int install_signal(int sig, void (*handler)(int))
{
    // The handler is only recorded, not installed in the process. A second handler for the same
    // signal is added after the first and does not replace it.
    sim::current().signals.emplace_back(sig, handler);
    return 0;
}

} // namespace os
