// The simulated camera board behind os.hpp (tests only): its nodes and
// volume, descriptors, heap, signals, random numbers, clock and fault plan.
// sim::reset() gives a fresh board: the console on descriptor 0,
// "/dev/tovio" with a working camera's wiring, the clock at 0, no faults.
#pragma once

#include "clock.hpp"
#include "console.hpp"
#include "descriptors.hpp"
#include "device.hpp"
#include "fault_plan.hpp"
#include "tovio_device.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class board {
public:
    board();
    ~board();
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    // Nodes.
    void add_node(const std::string& path, std::shared_ptr<device> dev);
    void remove_node(const std::string& path);
    // A new device of type T at path, for the test to set up.
    template <class T>
    T& install(const std::string& path)
    {
        auto dev = std::make_shared<T>();
        add_node(path, dev);
        return *dev;
    }
    std::shared_ptr<device> node(const std::string& path) const;
    void set_filesystem(std::shared_ptr<filesystem> fs) { fs_ = std::move(fs); }
    filesystem* fs() const { return fs_.get(); }

    // Descriptors, and every path opened (in order, failed ones too).
    const descriptor_table& descriptors() const { return fds_; }
    const std::vector<std::string>& opens() const { return opens_; }
    device* at(int fd) const { return fds_.at(fd); }
    int open(const char* path, int flags, mode_t mode);
    int close(int fd) { return fds_.close(fd); }

    // Heap: blocks handed out and not yet released.
    void* alloc(std::size_t n);
    void release(void* p);

    // Signal handlers installed, in order.
    std::vector<std::pair<int, void (*)(int)>> signals;
    void raise(int sig); // runs the last handler installed for sig
    // sig arrives at time_us of the fake clock, and a pause then running
    // ends there.  The console is line-buffered on the board: the lines
    // printed before the signal reach it before the handler's line.
    void signal_at(std::uint64_t time_us, int sig);

    // The life of every device in order: "open PATH FLAGS[ MODE]" (" failed"
    // appended when it did not open), "close PATH", "mount SOURCE TARGET
    // TYPE FLAGS", "umount TARGET", "fsync PATH", "fadvise PATH OFFSET LEN
    // ADVICE".  Flags by name: O_RDWR|O_CREAT|O_TRUNC 0777, POSIX_FADV_DONTNEED.
    const std::vector<std::string>& device_log() const { return device_log_; }
    void log_device(std::string line) { device_log_.push_back(std::move(line)); }

    // random(): scripted values first, then a fixed sequence.
    std::deque<long> random_values;
    unsigned seed = 0; // last srandom()
    void srandom(unsigned s) { seed = s; rng_ = s; }
    long next_random();

    fault_plan& plan() { return plan_; }
    fake_clock& clock() { return clock_; }
    console_device& console() { return *console_; }
    tovio_model::board_model& tovio() { return tovio_->model; }

    // Descriptors other than 0 still open, heap blocks not released, volumes
    // still mounted; "" on a clean board.
    std::string leaks() const;

private:
    std::map<std::string, std::shared_ptr<device>> nodes_;
    std::shared_ptr<filesystem> fs_;
    descriptor_table fds_;
    std::vector<std::string> opens_;
    std::map<void*, std::size_t> blocks_;
    std::uint64_t rng_ = 1;
    std::vector<std::string> device_log_;
    fault_plan plan_;
    fake_clock clock_;
    std::shared_ptr<console_device> console_;
    std::shared_ptr<tovio_device> tovio_;
};

board& current();
void reset();

inline fault_plan& plan() { return current().plan(); }
inline fake_clock& clock() { return current().clock(); }
inline console_device& console() { return current().console(); }
inline tovio_model::board_model& tovio() { return current().tovio(); }

} // namespace sim
