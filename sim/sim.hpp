// The simulated camera board behind os.hpp (tests only).
//
// Device face: a descriptor table over named nodes, each node a `device`.
// Backdoor: the accessors below.  sim::reset() gives a fresh board: the
// console on descriptor 0, "/dev/tovio" with a working camera's wiring, the
// clock at 0, no faults.  New devices (RTC, serial port, SD nodes, a FAT
// volume) are new `device` / `filesystem` classes added with add_node() or
// set_filesystem(); the core does not change.
#pragma once

#include "board_model.hpp"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>

namespace sim {

// The next of a device's queued call outcomes: an errno, or 0 when none is left.
inline int take_fault(std::deque<int>& faults)
{
    if (faults.empty())
        return 0;
    int err = faults.front();
    faults.pop_front();
    return err;
}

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

// Fake time.  Every sleep advances it at once; events scheduled with at()
// run when the clock passes their time, in time order.
class fake_clock {
public:
    std::uint64_t now_us() const { return now_; }
    void advance(std::uint64_t us);
    // A pause of the program: like advance, but a signal delivered by an
    // event cuts it short at that event's time.  The time actually slept.
    std::uint64_t sleep(std::uint64_t us);
    void at(std::uint64_t time_us, std::function<void()> fn);
    // What gettimeofday reports at time 0.
    void set_epoch(timeval tv) { epoch_ = tv; }
    timeval wall() const;
    // The next n usleep() calls fail with err (the sleep still passes).
    void fail_usleep(int err = EINTR, int n = 1) { usleep_err_ = err; usleep_fails_ = n; }
    int take_usleep_fault();
    // Every sleep requested, in microseconds.
    const std::vector<std::uint64_t>& sleeps() const { return sleeps_; }
    void note_sleep(std::uint64_t us) { sleeps_.push_back(us); }

private:
    friend class board;
    std::uint64_t run_until(std::uint64_t until, bool stop_on_signal);
    std::uint64_t now_ = 0;
    bool signalled_ = false;
    timeval epoch_{1700000000, 0};
    std::multimap<std::uint64_t, std::function<void()>> events_;
    int usleep_err_ = 0, usleep_fails_ = 0;
    std::vector<std::uint64_t> sleeps_;
};

// Descriptor 0.  Scripted input: bytes, 1-second select time-outs, read
// errors and signals, in the order given; when the script is used up, reads
// report end of input (0).
class console_device : public device {
public:
    console_device();
    console_device& type(std::string_view bytes);
    console_device& idle(unsigned timeouts);              // select times out this many times
    console_device& read_error(int err);                  // the next read fails with err
    console_device& signal(int sig);                      // select is cut short by sig (EINTR)

    // Not a terminal: the termios calls fail with ENOTTY, as on a pipe.
    bool is_terminal = true;
    termios state;                         // the terminal's current settings
    std::vector<termios> applied;          // every successful tcsetattr, in order
    // Outcome of the coming calls, one errno each (0: succeeds); calls
    // beyond the list succeed.  {0, EIO} fails the second call.
    std::deque<int> tcgetattr_faults;
    std::deque<int> tcsetattr_faults;
    std::size_t reads = 0;                 // read calls seen

    int select(timeval* timeout);
    ssize_t read(void* buf, std::size_t n) override;
    ssize_t write(const void* buf, std::size_t n) override;
    int tcgetattr(termios* t) override;
    int tcsetattr(int action, const termios* t) override;
    int tcflush(int) override { return is_terminal ? 0 : -ENOTTY; }

private:
    struct item { enum { bytes, idle, error, signal } kind; std::string data; int n; };
    std::deque<item> script_;
};

// "/dev/tovio": the board model seen through a descriptor, stamped with the
// fake clock.
class tovio_device : public device {
public:
    tovio_model::board_model model;
    int ioctl(unsigned long code, void* arg) override;
    int ioctl_value(unsigned long code, int value) override;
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

struct open_file {
    std::string path;
    std::shared_ptr<device> dev;
    int flags;
};

class board {
public:
    board();
    ~board();
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    // Nodes.
    void add_node(const std::string& path, std::shared_ptr<device> dev);
    void remove_node(const std::string& path);
    void fail_open(const std::string& path, int err); // open of path fails with err
    std::shared_ptr<device> node(const std::string& path) const;
    void set_filesystem(std::shared_ptr<filesystem> fs) { fs_ = std::move(fs); }
    filesystem* fs() const { return fs_.get(); }

    // Descriptors: the table, and every path opened (in order, failed ones too).
    const std::map<int, open_file>& descriptors() const { return fds_; }
    const std::vector<std::string>& opens() const { return opens_; }
    device* at(int fd) const;
    int open(const char* path, int flags, mode_t mode);
    int close(int fd);

    // Heap: the next allocation number n (1-based from now) fails.
    void fail_alloc(int n = 1) { alloc_fail_at_ = allocs_ + n; }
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

    fake_clock& clock() { return clock_; }
    console_device& console() { return *console_; }
    tovio_device& tovio_dev() { return *tovio_; }
    tovio_model::board_model& tovio() { return tovio_->model; }

    // Descriptors other than 0 still open, heap blocks not released, volumes
    // still mounted; "" on a clean board.
    std::string leaks() const;

    // Any request: the n-th failable os call from now (1-based) fails with
    // err.  Failable are open, ioctl, read, write, lseek, fsync and fadvise
    // on a device, the termios calls, stat, mount, umount, statfs, unlink and
    // alloc; close, the sleeps, the clock, random() and the console's select
    // never fail here.
    // calls() names each failable call made, in order ("open /dev/tovio").
    void fail_call(std::uint64_t n, int err = EIO);
    const std::vector<std::string>& calls() const { return calls_; }
    int take_call_fault(std::string what); // 0, or the errno the call fails with

private:
    std::map<std::string, std::shared_ptr<device>> nodes_;
    std::map<std::string, int> open_faults_;
    std::shared_ptr<filesystem> fs_;
    std::map<int, open_file> fds_;
    std::vector<std::string> opens_;
    std::map<void*, std::size_t> blocks_;
    std::uint64_t allocs_ = 0, alloc_fail_at_ = 0;
    std::uint64_t rng_ = 1;
    std::vector<std::string> calls_;
    std::vector<std::string> device_log_;
    std::uint64_t call_fail_at_ = 0;
    int call_fail_err_ = 0;
    fake_clock clock_;
    std::shared_ptr<console_device> console_;
    std::shared_ptr<tovio_device> tovio_;
};

board& current();
void reset();

inline fake_clock& clock() { return current().clock(); }
inline console_device& console() { return current().console(); }
inline tovio_model::board_model& tovio() { return current().tovio(); }

} // namespace sim
