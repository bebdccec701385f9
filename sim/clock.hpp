// The simulated board's time.  Every sleep advances it at once; events
// scheduled with at() run when the clock passes their time, in time order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <sys/time.h>
#include <vector>

namespace sim {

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
    std::vector<std::uint64_t> sleeps_;
};

} // namespace sim
