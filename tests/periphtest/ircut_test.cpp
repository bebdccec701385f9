// Keys 5 to a: the IR-cut motor of bullet and dome boards.
#include "board_test.hpp"
#include "gbk_format.hpp"
#include "handlers.hpp"

#include <functional>

using support::captured;
using support::gbk;
namespace tm_ = tovio_model;

namespace {

// The simulated clock counts microseconds, so 500 * ms stands for 500000.
constexpr std::uint64_t ms = 1000;

// One logged request cut down to the fields the cases predict. The defaulted equality lets whole
// vectors be compared, so order and time count as much as pin and level.
struct request {
    std::uint32_t code;
    std::uint32_t pin;   // 0 for the step requests
    std::uint32_t value; // level or steps
    std::uint64_t time_us;
    bool operator==(const request&) const = default;
};

// Lets a failed comparison print each request in readable form. A code the model does not know
// prints as "?" instead of dereferencing a null pointer.
std::ostream& operator<<(std::ostream& os, const request& r)
{
    const tm_::request* q = tm_::find_request(r.code);
    return os << (q ? q->name : "?") << " pin " << r.pin << " value " << r.value << " at " << r.time_us;
}

const std::string right_start = gbk("ICR向右切换开始.\n");
const std::string right_done = gbk("ICR向右切换完毕.\n");
const std::string left_start = gbk("ICR向左切换开始.\n");
const std::string left_done = gbk("ICR向左切换完毕.\n");
const std::string day_failed = "<T1> DBG:day ICR failed!\n<T1> ERR:day_icr step number 10 failure!\n";
const std::string night_failed = "<T1> DBG:night ICR failed!\n";
const std::string no_device = "Open /dev/tovio: No such file or directory\n";

constexpr auto set = tm_::gpio_set;
constexpr auto day = tm_::icr_day;
constexpr auto night = tm_::icr_night;

struct ircut_case {
    const char* name;
    void (*handler)();
    std::function<void(sim::board&)> setup;
    std::string out;
    std::string err;
    std::vector<request> requests;
    // Simulated time when the handler returns, including any pause after its last request.
    std::uint64_t duration_us;
    // Counts attempts, failed ones too: a run without the device still expects 1 or 2.
    std::size_t opens;
};

class ircut : public board_test {};

TEST_F(ircut, cases)
{
    auto none = [](sim::board&) {};
    // The inner lambda copies code, because it runs long after the call that built it has
    // returned.
    auto refuse = [](std::uint32_t code) { return [code](sim::board& b) { b.tovio().fail_code(code); }; };
    auto missing = [](sim::board& b) { b.plan().every("open /dev/tovio", sim::fails(ENOENT)); };
    // The times pin down the pauses. Key a raises pin 83 at 0, lowers it at 500 ms and ends at
    // 1000 ms, so a second 500 ms pause follows the low write. Key 8 therefore starts its right
    // half at 1000 ms and ends at 2000 ms. Key 5 pauses one second between its halves even when
    // neither could open the device, whereas key 8 without the device takes no time.
    const ircut_case cases[] = {
        {"a: pin 83 held high for 500 ms", ircut_dome_right, none, right_start + right_done, "",
         {{set, 83, 1, 0}, {set, 83, 0, 500 * ms}}, 1000 * ms, 1},
        {"9: pin 82 held high for 500 ms", ircut_dome_left, none, left_start + left_done, "",
         {{set, 82, 1, 0}, {set, 82, 0, 500 * ms}}, 1000 * ms, 1},
        {"8: the right pulse starts as the left one ends", ircut_dome_both, none,
         left_start + left_done + right_start + right_done, "",
         {{set, 82, 1, 0}, {set, 82, 0, 500 * ms}, {set, 83, 1, 1000 * ms}, {set, 83, 0, 1500 * ms}}, 2000 * ms, 2},
        {"a: failed writes change nothing of the run", ircut_dome_right, refuse(set),
         right_start + "<T1> DBG:set gpio 83 failure!\n<T1> DBG:set gpio 83 failure!\n" + right_done, "", {},
         1000 * ms, 1},
        {"6: ten steps towards day", ircut_bullet_left, none, left_start, "", {{day, 0, 10, 0}}, 0, 1},
        {"7: ten steps towards night", ircut_bullet_right, none, right_start, "", {{night, 0, 10, 0}}, 0, 1},
        {"5: one second between day and night", ircut_bullet_both, none, left_start + right_start, "",
         {{day, 0, 10, 0}, {night, 0, 10, 1000 * ms}}, 1000 * ms, 2},
        {"6: driver refuses the day step", ircut_bullet_left, refuse(day), left_start + day_failed, "", {}, 0, 1},
        {"7: driver refuses the night step", ircut_bullet_right, refuse(night), right_start + night_failed, "", {},
         0, 1},
        {"5: the night step runs after a failed day step", ircut_bullet_both, refuse(day),
         left_start + day_failed + right_start, "", {{night, 0, 10, 1000 * ms}}, 1000 * ms, 2},
        {"a without the device", ircut_dome_right, missing, "", no_device, {}, 0, 1},
        {"6 without the device", ircut_bullet_left, missing, "", no_device, {}, 0, 1},
        {"8 without the device: both halves report", ircut_dome_both, missing, "", no_device + no_device, {}, 0, 2},
        {"5 without the device: both halves report", ircut_bullet_both, missing, "", no_device + no_device, {},
         1000 * ms, 2},
    };
    for (const ircut_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        fill_pin_map();
        c.setup(sim::current());
        auto o = captured(c.handler);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        std::vector<request> seen;
        // Refused requests are in the log as well but moved nothing, so they are left out. That is
        // why the refusal cases list no request for the refused code and show the failure in the
        // printed text.
        for (const auto& e : requests())
            if (e.result == 0)
                seen.push_back({e.code, e.pin, e.value, e.time_us});
        EXPECT_EQ(seen, c.requests);
        EXPECT_EQ(sim::clock().now_us(), c.duration_us);
        EXPECT_EQ(sim::current().opens().size(), c.opens);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

// There is no reset between the two handlers, so the counters add up: day gets 10 from each run,
// 20 in all, and night gets 10 from the first run alone.
TEST_F(ircut, the_motor_moves_by_the_steps_asked)
{
    captured(ircut_bullet_both);
    captured(ircut_bullet_left);
    EXPECT_EQ(model().day_steps(), 20u);
    EXPECT_EQ(model().night_steps(), 10u);
}

} // namespace
