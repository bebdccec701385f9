/*
 * Plays a scripted console: the setup calls append items to one queue, and select() and read()
 * consume it from the front. They treat items differently: select() reports idle time as time-outs
 * and is cut short by a signal, while read() skips idle time and carries on after the handler.
 * Output goes to the test process's own standard output, and the termios calls work on a stored
 * state.
 */
#include "console.hpp"
#include "board.hpp"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace sim {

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
    // Bytes typed in successive calls join into one item, so a single read can return them
    // together.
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
        // Each time-out uses up one count. After idle(2), two selects return 0 and the third drops
        // the spent item and looks at the next one.
        if (it.kind == item::idle) {
            if (it.n <= 0) {
                script_.pop_front();
                continue;
            }
            --it.n;
            // The whole timeout passes on the fake clock, and the caller's timeval is left at
            // zero, as Linux select leaves it on a time-out.
            if (timeout) {
                current().clock().advance(std::uint64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec);
                timeout->tv_sec = 0;
                timeout->tv_usec = 0;
            }
            return 0;
        }
        if (it.kind == item::signal) {
            int sig = it.n;
            // The signal number is copied and the item removed before the handler runs, since the
            // pop destroys the item and the handler may use the console itself.
            script_.pop_front();
            current().raise(sig);
            return -EINTR;
        }
        // An item without bytes, as type("") leaves, must not count as readable: read() would skip
        // it and act on whatever follows.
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
            // A read takes from one item at most and leaves the rest: with "abc" queued and n = 2
            // it returns "ab", and the next read "c".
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
        // Drops idle items whole, with whatever count they have left, and empty byte items too.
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
    *t = state;
    return 0;
}

int console_device::tcsetattr(int, const termios* t)
{
    if (!is_terminal)
        return -ENOTTY;
    state = *t;
    applied.push_back(*t);
    return 0;
}

} // namespace sim
