/*
 * Maps descriptor numbers to open devices and tells a device when its descriptor is closed.
 */
#include "descriptors.hpp"

namespace sim {

int descriptor_table::add(open_file f)
{
    // Closed numbers are used again: with 3 and 5 open, the next descriptor is 4.
    int fd = 3;
    while (fds_.count(fd))
        ++fd;
    fds_[fd] = std::move(f);
    return fd;
}

int descriptor_table::close(int fd)
{
    auto it = fds_.find(fd);
    if (it == fds_.end() || fd == 0)
        return -EBADF;
    // This copy keeps the device alive past the erase, which may drop its last other owner, so
    // that on_close() can still run.
    auto dev = it->second.dev;
    fds_.erase(it);
    dev->on_close();
    return 0;
}

device* descriptor_table::at(int fd) const
{
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : it->second.dev.get();
}

std::string descriptor_table::name(int fd) const
{
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::to_string(fd) : it->second.path;
}

std::string descriptor_table::leaks() const
{
    std::string out;
    for (const auto& [fd, f] : fds_)
        if (fd != 0)
            out += "open fd " + std::to_string(fd) + " " + f.path + "\n";
    return out;
}

} // namespace sim
