/*
 * Simulates a control device in memory: each request is counted, checked against the injected
 * faults, applied to the pins, boot bytes or step totals, and logged with its result. Setup calls
 * change the same state directly, without being counted or logged. Pin entries are created on
 * first use, while const queries treat an absent pin as unset and low. What a pin reads is worked
 * out on demand from its overrides, wiring and direction.
 */
#include "board_model.hpp"

#include <cerrno>
#include <cstring>

namespace tovio_model {

board_model::board_model() = default;

void board_model::camera_defaults()
{
    wire(30, 28);
    wire(31, 29);
    set_idle_level(36, 1);
    set_board_id(0x21001);
}

const board_model::pin_state* board_model::find(std::uint32_t p) const
{
    auto it = pins_.find(p);
    return it == pins_.end() ? nullptr : &it->second;
}

// The link is stored on the input, so an input has one source at most and a second call replaces
// it, while one output may feed several inputs.
void board_model::wire(std::uint32_t from_output, std::uint32_t to_input, bool inverted)
{
    pin(to_input).source = std::make_pair(from_output, inverted);
}
void board_model::unwire(std::uint32_t input) { pin(input).source.reset(); }
void board_model::set_idle_level(std::uint32_t p, std::uint32_t level) { pin(p).idle = level; }
void board_model::stick(std::uint32_t p, std::uint32_t level) { pin(p).stuck = level; }
void board_model::unstick(std::uint32_t p) { pin(p).stuck.reset(); }
void board_model::invert_readback(std::uint32_t p, bool on) { pin(p).invert_readback = on; }

// Adds to the levels still queued instead of replacing them.
void board_model::script_reads(std::uint32_t p, std::vector<std::uint32_t> levels)
{
    auto& q = pin(p).scripted;
    q.insert(q.end(), levels.begin(), levels.end());
}

// The order of the checks is the priority: scripted levels, then a stuck level, then wiring, then
// the pin's own output, then its idle level. A pin that is both stuck and scripted gives its
// script first.
std::uint32_t board_model::level(std::uint32_t p) const
{
    const pin_state* s = find(p);
    if (!s)
        return 0;
    if (!s->scripted.empty())
        return s->scripted.front();
    if (s->stuck)
        return *s->stuck;
    if (s->source) {
        // Takes the source's last written level, not level() of it, so wiring loops cannot recurse
        // and the source's own stuck level or direction plays no part.
        const pin_state* from = find(s->source->first);
        std::uint32_t v = from ? from->driven : 0;
        return s->source->second ? !v : v;
    }
    if (s->dir == direction::output)
        return s->invert_readback ? !s->driven : s->driven;
    return s->idle;
}

std::uint32_t board_model::read_level(std::uint32_t p)
{
    // The level must be taken before the pop, because level() only peeks at the front of the
    // queue.
    std::uint32_t v = level(p);
    auto& q = pin(p).scripted;
    if (!q.empty())
        q.pop_front();
    return v;
}

std::uint32_t board_model::driven_level(std::uint32_t p) const
{
    const pin_state* s = find(p);
    return s ? s->driven : 0;
}

direction board_model::dir(std::uint32_t p) const
{
    const pin_state* s = find(p);
    return s ? s->dir : direction::unset;
}

// The high half goes to bytes 28 and 29, the low half to 100 and 101: 0x21001 stores 0x02, 0x00
// and 0x01, 0x10.
void board_model::set_board_id(std::uint32_t id)
{
    boot_[28] = static_cast<std::uint8_t>(id >> 16);
    boot_[29] = static_cast<std::uint8_t>(id >> 24);
    boot_[100] = static_cast<std::uint8_t>(id);
    boot_[101] = static_cast<std::uint8_t>(id >> 8);
}

// Stored as an absolute number: after 5 requests, n = 1 is kept under 6, the count the next
// request reaches.
void board_model::fail_nth(std::uint64_t n, int result) { nth_faults_[count_ + n] = result; }
void board_model::fail_pin(std::uint32_t p, int result) { pin(p).fault = result; }
void board_model::fail_code(std::uint32_t code, int result) { code_faults_[code] = result; }

void board_model::clear_faults()
{
    nth_faults_.clear();
    code_faults_.clear();
    for (auto& [_, s] : pins_)
        s.fault.reset();
}

// Counts the request and says how it must fail (0: it must not).
int board_model::fault_for(std::uint32_t code, std::optional<std::uint32_t> p)
{
    ++count_;
    // A fault by number wins over one by code, and that over one by pin. It is erased once used;
    // the other two last until cleared.
    if (auto it = nth_faults_.find(count_); it != nth_faults_.end()) {
        int r = it->second;
        nth_faults_.erase(it);
        return r;
    }
    if (auto it = code_faults_.find(code); it != code_faults_.end())
        return it->second;
    if (p)
        if (const pin_state* s = find(*p); s && s->fault)
            return *s->fault;
    return 0;
}

// Returns the result it logs, so handlers can log and return in one step. The hook runs after the
// event is in the log.
int board_model::record(std::uint64_t now, std::uint32_t code, std::uint32_t p,
                        std::uint32_t value, int result)
{
    log_.push_back({now, code, p, value, result});
    if (hook_)
        hook_(log_.back());
    return result;
}

int board_model::handle(std::uint32_t code, void* arg, std::uint64_t now)
{
    const request* req = find_request(code);
    // Each handler passes on only the codes the other one keeps, so the two cannot call each other
    // endlessly.
    if (req && req->by_value)
        return handle_value(code, reinterpret_cast<std::uintptr_t>(arg), now);
    if (!req) {
        // Unknown codes and null records still count, which keeps the numbering for fail_nth in
        // step with the log.
        ++count_;
        return record(now, code, 0, 0, -ENOTTY);
    }
    if (!arg) {
        ++count_;
        return record(now, code, 0, 0, -EFAULT);
    }

    if (code == get_boot_parms) {
        // Faults are checked before any copy or state change, so a failed request leaves the
        // caller's record as it was.
        if (int f = fault_for(code, std::nullopt))
            return record(now, code, 0, 0, f);
        std::memcpy(arg, boot_.data(), boot_.size());
        return record(now, code, 0, 0, 0);
    }

    // Copying in and out avoids assuming that arg is aligned for a gpio_word.
    gpio_word g;
    std::memcpy(&g, arg, sizeof g);
    if (int f = fault_for(code, g.pin))
        return record(now, code, g.pin, g.value, f);
    // Stays valid through read_level's own lookup, as std::map does not move its elements.
    pin_state& s = pin(g.pin);
    switch (code) {
    case gpio_get:
        g.value = read_level(g.pin);
        std::memcpy(arg, &g, sizeof g);
        break;
    case gpio_set:
        // Leaves the direction alone: until the pin is an output, the new level shows only through
        // inputs wired to it.
        s.driven = g.value;
        break;
    case gpio_dir_in:
        s.dir = direction::input;
        break;
    case gpio_dir_out:
        s.dir = direction::output;
        s.driven = g.value;
        break;
    }
    return record(now, code, g.pin, g.value, 0);
}

int board_model::handle_value(std::uint32_t code, unsigned long value, std::uint64_t now)
{
    const request* req = find_request(code);
    if (!req || !req->by_value)
        return handle(code, reinterpret_cast<void*>(value), now);
    // The argument carries the count itself, cut to 32 bits; the totals it is added to have 64.
    auto steps = static_cast<std::uint32_t>(value);
    if (int f = fault_for(code, std::nullopt))
        return record(now, code, 0, steps, f);
    (code == icr_day ? day_steps_ : night_steps_) += steps;
    return record(now, code, 0, steps, 0);
}

} // namespace tovio_model
