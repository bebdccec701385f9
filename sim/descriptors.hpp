// The simulated board's descriptor table: 0 is the console, the others are
// handed out lowest first from 3 (1 and 2 stay the test process's own).
#pragma once

#include "device.hpp"

#include <map>
#include <memory>
#include <string>

namespace sim {

struct open_file {
    std::string path;
    std::shared_ptr<device> dev;
    int flags;
};

class descriptor_table {
public:
    void put(int fd, open_file f) { fds_[fd] = std::move(f); }
    int add(open_file f); // the descriptor given
    int close(int fd);    // 0 cannot be closed
    device* at(int fd) const;
    // The path behind fd, or its number when nothing is open there.
    std::string name(int fd) const;
    const std::map<int, open_file>& all() const { return fds_; }
    // "open fd N PATH" for each descriptor but 0.
    std::string leaks() const;

private:
    std::map<int, open_file> fds_;
};

} // namespace sim
