/*
 * Moves a simulated clock forward and runs the events that fall due on the way. advance() and
 * sleep() share run_until(), but only a sleep ends early when an event delivers a signal.
 */
#include "clock.hpp"

#include <algorithm>

namespace sim {

std::uint64_t fake_clock::run_until(std::uint64_t until, bool stop_on_signal)
{
    const std::uint64_t from = now_;
    signalled_ = false;
    while (!events_.empty() && events_.begin()->first <= until) {
        auto it = events_.begin();
        // An event scheduled for a time already past runs now, without turning the clock back.
        now_ = std::max(now_, it->first);
        auto fn = std::move(it->second);
        // Taken out before it runs, so the callback may schedule further events; those due by
        // until still run in this loop.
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
    // Microseconds carry into seconds: an epoch of 900000 us plus 200000 us on the clock gives one
    // second more and 100000 us.
    std::uint64_t us = std::uint64_t(epoch_.tv_usec) + now_;
    timeval tv;
    tv.tv_sec = epoch_.tv_sec + time_t(us / 1000000);
    tv.tv_usec = suseconds_t(us % 1000000);
    return tv;
}

} // namespace sim
