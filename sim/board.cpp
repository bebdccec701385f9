// The simulated board's core: clock, console, control device, descriptors.
#include "sim.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

// ---- clock

std::uint64_t fake_clock::run_until(std::uint64_t until, bool stop_on_signal)
{
    const std::uint64_t from = now_;
    signalled_ = false;
    while (!events_.empty() && events_.begin()->first <= until) {
        auto it = events_.begin();
        now_ = std::max(now_, it->first);
        auto fn = std::move(it->second);
        events_.erase(it);
        fn();
        if (signalled_ && stop_on_signal) {
            signalled_ = false;
            return now_ - from;
        }
    }
    signalled_ = false;
    now_ = until;
    return now_ - from;
}

void fake_clock::advance(std::uint64_t us) { run_until(now_ + us, false); }

std::uint64_t fake_clock::sleep(std::uint64_t us) { return run_until(now_ + us, true); }

void fake_clock::at(std::uint64_t time_us, std::function<void()> fn)
{
    events_.emplace(time_us, std::move(fn));
}

timeval fake_clock::wall() const
{
    std::uint64_t us = std::uint64_t(epoch_.tv_usec) + now_;
    timeval tv;
    tv.tv_sec = epoch_.tv_sec + time_t(us / 1000000);
    tv.tv_usec = suseconds_t(us % 1000000);
    return tv;
}

int fake_clock::take_usleep_fault()
{
    if (usleep_fails_ <= 0)
        return 0;
    --usleep_fails_;
    return usleep_err_;
}

// ---- console

console_device::console_device()
{
    std::memset(&state, 0, sizeof state);
    // A terminal as a login shell leaves it.
    state.c_iflag = ICRNL | IXON;
    state.c_oflag = OPOST | ONLCR;
    state.c_cflag = CS8 | CREAD;
    state.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    state.c_cc[VINTR] = 3;
    state.c_cc[VERASE] = 0x7f;
    state.c_cc[VEOF] = 4;
    state.c_cc[VMIN] = 1;
    state.c_cc[VTIME] = 0;
}

console_device& console_device::type(std::string_view bytes)
{
    if (!script_.empty() && script_.back().kind == item::bytes)
        script_.back().data.append(bytes);
    else
        script_.push_back({item::bytes, std::string(bytes), 0});
    return *this;
}

console_device& console_device::idle(unsigned timeouts)
{
    script_.push_back({item::idle, {}, int(timeouts)});
    return *this;
}

console_device& console_device::read_error(int err)
{
    script_.push_back({item::error, {}, err});
    return *this;
}

console_device& console_device::signal(int sig)
{
    script_.push_back({item::signal, {}, sig});
    return *this;
}

int console_device::select(timeval* timeout)
{
    while (!script_.empty()) {
        item& it = script_.front();
        if (it.kind == item::idle) {
            if (it.n <= 0) {
                script_.pop_front();
                continue;
            }
            --it.n;
            if (timeout) {
                current().clock().advance(std::uint64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec);
                timeout->tv_sec = 0;
                timeout->tv_usec = 0;
            }
            return 0;
        }
        if (it.kind == item::signal) {
            int sig = it.n;
            script_.pop_front();
            current().raise(sig);
            return -EINTR;
        }
        if (it.kind == item::bytes && it.data.empty()) {
            script_.pop_front();
            continue;
        }
        break;
    }
    return 1; // bytes, an error or the end: all readable
}

ssize_t console_device::read(void* buf, std::size_t n)
{
    ++reads;
    while (!script_.empty()) {
        item& it = script_.front();
        if (it.kind == item::error) {
            int err = it.n;
            script_.pop_front();
            return -err;
        }
        if (it.kind == item::bytes && !it.data.empty()) {
            std::size_t k = std::min(n, it.data.size());
            std::memcpy(buf, it.data.data(), k);
            it.data.erase(0, k);
            if (it.data.empty())
                script_.pop_front();
            return ssize_t(k);
        }
        // A blocking read sits out idle time; a signal runs its handler and
        // the read goes on (SA_RESTART).
        int sig = it.kind == item::signal ? it.n : 0;
        script_.pop_front();
        if (sig)
            current().raise(sig);
    }
    return 0;
}

ssize_t console_device::write(const void* buf, std::size_t n)
{
    return ::write(1, buf, n);
}

int console_device::tcgetattr(termios* t)
{
    if (!is_terminal)
        return -ENOTTY;
    if (int err = take_fault(tcgetattr_faults))
        return -err;
    *t = state;
    return 0;
}

int console_device::tcsetattr(int, const termios* t)
{
    if (!is_terminal)
        return -ENOTTY;
    if (int err = take_fault(tcsetattr_faults))
        return -err;
    state = *t;
    applied.push_back(*t);
    return 0;
}

// ---- control device

int tovio_device::ioctl(unsigned long code, void* arg)
{
    if (code > 0xffffffffUL)
        return -ENOTTY;
    return model.handle(std::uint32_t(code), arg, current().clock().now_us());
}

int tovio_device::ioctl_value(unsigned long code, int value)
{
    if (code > 0xffffffffUL)
        return -ENOTTY;
    return model.handle_value(std::uint32_t(code), static_cast<unsigned long>(value),
                              current().clock().now_us());
}

// ---- board

board::board()
    : console_(std::make_shared<console_device>()), tovio_(std::make_shared<tovio_device>())
{
    fds_[0] = {"<console>", console_, O_RDWR};
    tovio_->model.camera_defaults();
    add_node("/dev/tovio", tovio_);
}

board::~board()
{
    // Blocks a failing test left behind: it has reported them already.
    for (const auto& [p, _] : blocks_)
        std::free(p);
}

void board::add_node(const std::string& path, std::shared_ptr<device> dev) { nodes_[path] = std::move(dev); }
void board::remove_node(const std::string& path) { nodes_.erase(path); }
void board::fail_open(const std::string& path, int err) { open_faults_[path] = err; }

std::shared_ptr<device> board::node(const std::string& path) const
{
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second;
}

device* board::at(int fd) const
{
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : it->second.dev.get();
}

int board::open(const char* path, int flags, mode_t mode)
{
    if (!path)
        return -EFAULT;
    opens_.emplace_back(path);
    if (auto f = open_faults_.find(path); f != open_faults_.end())
        return -f->second;
    std::shared_ptr<device> dev = node(path);
    if (!dev && fs_ && fs_->owns(path)) {
        int err = ENOENT;
        dev = fs_->open(path, flags, mode, &err);
        if (!dev)
            return -err;
    }
    if (!dev)
        return -ENOENT;
    if (int r = dev->on_open(flags); r < 0)
        return r;
    int fd = 3;
    while (fds_.count(fd))
        ++fd;
    fds_[fd] = {path, std::move(dev), flags};
    return fd;
}

int board::close(int fd)
{
    auto it = fds_.find(fd);
    if (it == fds_.end() || fd == 0)
        return -EBADF;
    auto dev = it->second.dev;
    fds_.erase(it);
    dev->on_close();
    return 0;
}

void* board::alloc(std::size_t n)
{
    if (++allocs_ == alloc_fail_at_)
        return nullptr;
    void* p = std::malloc(n ? n : 1);
    if (p)
        blocks_[p] = n;
    return p;
}

void board::release(void* p)
{
    if (!p)
        return;
    blocks_.erase(p);
    std::free(p);
}

void board::raise(int sig)
{
    for (auto it = signals.rbegin(); it != signals.rend(); ++it)
        if (it->first == sig) {
            if (it->second)
                it->second(sig);
            return;
        }
}

void board::signal_at(std::uint64_t time_us, int sig)
{
    clock_.at(time_us, [this, sig] {
        std::fflush(stdout);
        raise(sig);
        clock_.signalled_ = true;
    });
}

long board::next_random()
{
    if (!random_values.empty()) {
        long v = random_values.front();
        random_values.pop_front();
        return v;
    }
    rng_ = rng_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return long((rng_ >> 33) & 0x7fffffff);
}

std::string board::leaks() const
{
    std::string out;
    for (const auto& [fd, f] : fds_)
        if (fd != 0)
            out += "open fd " + std::to_string(fd) + " " + f.path + "\n";
    if (!blocks_.empty())
        out += std::to_string(blocks_.size()) + " heap block(s) not released\n";
    if (fs_)
        out += fs_->leaks();
    return out;
}

void board::fail_call(std::uint64_t n, int err)
{
    call_fail_at_ = calls_.size() + n;
    call_fail_err_ = err;
}

int board::take_call_fault(std::string what)
{
    calls_.push_back(std::move(what));
    return calls_.size() == call_fail_at_ ? call_fail_err_ : 0;
}

static std::unique_ptr<board> the_board;

board& current()
{
    if (!the_board)
        the_board = std::make_unique<board>();
    return *the_board;
}

void reset()
{
    the_board = std::make_unique<board>();
}

} // namespace sim
