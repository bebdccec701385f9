// Every fault the simulated board can put in, and where to find it.
//
// The os calls the board serves are asked about here, by name, before they
// reach a device; the plan answers what happens to that call now.  Names:
//   open PATH          read PATH      write PATH     lseek PATH
//   ioctl PATH 0xCODE  fsync PATH     fadvise PATH
//   tcgetattr PATH     tcsetattr PATH tcflush PATH   cfsetispeed  cfsetospeed
//   stat PATH          mount SOURCE   umount TARGET  statfs PATH  unlink PATH
//   alloc BYTES        usleep
// PATH is the node of the descriptor ("<console>" for descriptor 0).  A
// rule's call matches a name that begins with it word for word: "ioctl
// /dev/tovio" matches every request of the control device, "alloc" every
// allocation, "" every call listed in calls().  The sleeps are asked about
// but not listed: failing each listed call in turn leaves time alone; close,
// the clock, random() and the console's select never fail.
//
//   sim::plan().nth("", 3);                                  the third call from now fails with EIO
//   sim::plan().nth("alloc", 1, sim::fails(ENOMEM));         the next allocation fails
//   sim::plan().every("open /dev/tovio", sim::fails(EACCES));
//   sim::plan().queue("write /dev/ttyS1", {sim::moves(15), sim::fails(EAGAIN)});
//
// Faults that are the hardware's own stay with their device:
//   console.hpp     a console that is not a terminal; read errors in its input
//   board_model.hpp stuck pins, pins and requests that fail (the emulated board
//                   shares them through tovio_model/)
//   rtc.hpp         a clock that runs slow, fast or stands still
//   fat_volume.hpp  lost writes, corrupted bytes, a full card, slow transfers
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace sim {

// What one call does: fails with err, or succeeds moving at most `most` bytes
// (reads and writes; a short transfer).
struct outcome {
    int err = 0;
    std::size_t most = std::numeric_limits<std::size_t>::max();
    bool operator==(const outcome&) const = default;
};
constexpr outcome fails(int err = EIO) { return {err}; }
constexpr outcome moves(std::size_t bytes) { return {0, bytes}; }
inline constexpr outcome succeeds{};

class fault_plan {
public:
    // The n-th matching call from now (1-based) ends so.
    void nth(std::string call, std::uint64_t n, outcome o = fails());
    // Every matching call ends so.
    void every(std::string call, outcome o = fails());
    // The coming matching calls end as listed, one each; then as usual.
    void queue(std::string call, std::vector<outcome> coming);

    // What happens to this call now.  The n-th rules count every call they
    // match; the first that falls due decides, then every, then queue.
    outcome take(const std::string& call) { return decide(call, true); }
    outcome take_unlisted(const std::string& call) { return decide(call, false); }
    // Every listed call asked about, in order.
    const std::vector<std::string>& calls() const { return calls_; }

private:
    struct nth_rule { std::string call; std::uint64_t left; outcome o; };
    struct every_rule { std::string call; outcome o; };
    struct queue_rule { std::string call; std::deque<outcome> coming; };
    outcome decide(const std::string& call, bool listed);

    std::vector<nth_rule> nth_;
    std::vector<every_rule> every_;
    std::vector<queue_rule> queue_;
    std::vector<std::string> calls_;
};

} // namespace sim
