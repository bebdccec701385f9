/*
 * Keeps the state of one simulated board and routes calls to it. An open looks for a device among
 * the nodes, then in the volume, and enters it in the descriptor table; heap blocks are recorded
 * until released. current() creates the board on first use, and reset() replaces it, which ends
 * the life of references taken from the earlier one.
 */
#include "board.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

namespace sim {

board::board()
    : console_(std::make_shared<console_device>()), tovio_(std::make_shared<tovio_device>())
{
    fds_.put(0, {"<console>", console_, O_RDWR});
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

std::shared_ptr<device> board::node(const std::string& path) const
{
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second;
}

int board::open(const char* path, int flags, mode_t mode)
{
    if (path)
        opens_.emplace_back(path);
    // The fault plan is asked first, so a planned error wins over a null or unknown path.
    if (int err = plan_.take(std::string("open ") + (path ? path : "")).err)
        return -err;
    if (!path)
        return -EFAULT;
    std::shared_ptr<device> dev = node(path);
    if (!dev && fs_ && fs_->owns(path)) {
        int err = ENOENT;
        dev = fs_->open(path, flags, mode, &err);
        if (!dev)
            return -err;
    }
    if (!dev)
        return -ENOENT;
    // A device that refuses the open takes up no descriptor.
    if (int r = dev->on_open(flags); r < 0)
        return r;
    return fds_.add({path, std::move(dev), flags});
}

void* board::alloc(std::size_t n)
{
    // malloc(0) may return null, which a caller would take for a failed allocation.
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
    // Searched from the newest entry back. A null handler there ends the search as well, so an
    // older handler for the same signal does not run.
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
        // Set for run_until(), which tests it as soon as this event returns.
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
    // The shift keeps the top 31 bits, so values run from 0 to 2147483647, the range of random().
    return long((rng_ >> 33) & 0x7fffffff);
}

std::string board::leaks() const
{
    std::string out = fds_.leaks();
    if (!blocks_.empty())
        out += std::to_string(blocks_.size()) + " heap block(s) not released\n";
    if (fs_)
        out += fs_->leaks();
    return out;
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
