// What a simulated device is: a node the board opens (`device`), or a mounted
// volume that owns the files below its mount point (`filesystem`).  A new
// device is a new class of either kind, added with board::add_node() or
// board::set_filesystem(); the board does not change.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <termios.h>

namespace sim {

// Every method returns >= 0 on success and -errno on failure.
class device {
public:
    virtual ~device() = default;
    virtual int on_open(int /*flags*/) { return 0; }
    virtual void on_close() {}
    virtual ssize_t read(void*, std::size_t) { return -EINVAL; }
    virtual ssize_t write(const void*, std::size_t) { return -EINVAL; }
    virtual off_t lseek(off_t, int) { return -ESPIPE; }
    // As on the kernel's character devices: nothing to sync, no cache to advise.
    virtual int fsync() { return -EINVAL; }
    virtual int fadvise(off_t, off_t, int) { return 0; }
    virtual int ioctl(unsigned long, void*) { return -ENOTTY; }
    virtual int ioctl_value(unsigned long, int) { return -ENOTTY; }
    virtual int tcgetattr(termios*) { return -ENOTTY; }
    virtual int tcsetattr(int, const termios*) { return -ENOTTY; }
    virtual int tcflush(int) { return -ENOTTY; }
    virtual mode_t mode() const { return S_IFCHR | 0600; }
};

// A mounted volume and the files under its mount point (the SD card).
class filesystem {
public:
    virtual ~filesystem() = default;
    virtual int mount(const char* source, const char* target, const char* type, unsigned long flags) = 0;
    virtual int umount(const char* target) = 0;
    virtual int statfs(const char* path, struct statfs* st) = 0;
    virtual int unlink(const char* path) = 0;
    // A device for a path the volume owns; nullptr with *err set otherwise.
    virtual std::shared_ptr<device> open(const char* path, int flags, mode_t mode, int* err) = 0;
    virtual bool owns(const char* path) const = 0;
    // What is still mounted at the end of a test ("" when nothing).
    virtual std::string leaks() const { return ""; }
};

} // namespace sim
