/*
 * Owns one file descriptor and closes it when the owner is destroyed, reset or assigned over; a
 * negative number marks an owner with nothing to close.
 */
#pragma once

#include "os.hpp"

#include <utility>

// A descriptor that closes exactly once, on every path.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // The source is emptied before reset() runs, so a self-move closes nothing and keeps the
    // descriptor.
    unique_fd& operator=(unique_fd&& o) noexcept { reset(std::exchange(o.fd_, -1)); return *this; }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) { if (fd_ >= 0) os::close(fd_); fd_ = fd; }
private:
    int fd_;
};
