// Keys 1 and 2: the alarm loopback and pulse routines on the simulated board.
#include "alarm.hpp"
#include "board_test.hpp"
#include "gbk_format.hpp"
#include "menu.hpp"
#include "handlers.hpp"

#include <csignal>
#include <fcntl.h>
#include <functional>

using support::captured;
using support::gbk;
using support::gbkf;
using support::repeat;
namespace tm_ = tovio_model;

namespace {

// Simulated time is kept in microseconds, so 500 * ms is 500000 and 5 * s is 5000000. Request
// times and now_us() are compared in this unit.
constexpr std::uint64_t ms = 1000;
constexpr std::uint64_t s = 1000000;

// One passing loopback cycle prints this line; the pair number stands for both the input and the
// output.
std::string pass_line(unsigned p) { return gbkf("报警输入%u,报警输出%u测试成功.\n", p, p); }
std::string closing(unsigned p) { return gbkf("\n================报警输入%u,报警输出%u测试结束================\n", p, p); }
std::string all_passed(unsigned p) { return gbkf("!!!报警输入%u,报警输出%u测试全部成功!!!\n", p, p); }
// The loopback summary once a cycle has failed. ok and bad add up to the five cycles, as in
// counted(2, 3, 2); a run without failures ends with all_passed() instead.
std::string counted(unsigned p, int ok, int bad)
{
    return gbkf("!!!报警输入%u,报警输出%u测试成功-%d-次，失败-%d-次!!!\n", p, p, ok, bad);
}
// The pulse test ends with this line if a request failed on the way, even when a later attempt
// completed the pulses.
std::string pulse_failed(unsigned p) { return gbkf("!!!报警输入%u,报警输出%u失败!!!\n", p, p); }
// The whole output of a clean loopback run: five passing cycles, the closing banner, then the
// summary.
std::string full_pass(unsigned p) { return repeat(pass_line(p), 5) + closing(p) + all_passed(p); }

// Fixture for both alarm routines and their key handlers. Tests prepare the board model, run a
// routine through run() or a handler through captured(), then compare the text in o, the model's
// request log and the simulated clock with exact expectations.
class alarm : public board_test {
protected:
    // Runs a routine on its own descriptor, as the handlers do.
    int run(int (*routine)(int, unsigned, unsigned, unsigned), unsigned pair)
    {
        // Opened outside captured(), so o holds what the routine itself prints. Descriptors 0 to 2
        // belong to the standard streams, hence the lower bound of 3 below.
        int fd = os::open("/dev/tovio", O_RDWR);
        EXPECT_GE(fd, 3);
        // 99 is neither 0 nor -1, the results the tests expect, so a result that was not stored
        // shows up as a mismatch.
        int r = 99;
        // Any pair other than 1 selects the second pins. The expected texts and levels rely on
        // pair 1 being input 28 with output 30, and pair 2 being input 29 with output 31.
        unsigned in = pair == 1 ? pin_map.alarm_in1 : pin_map.alarm_in2;
        unsigned out = pair == 1 ? pin_map.alarm_out1 : pin_map.alarm_out2;
        o = captured([&] { r = routine(fd, in, out, pair); });
        os::close(fd);
        return r;
    }
    // Levels requested for one output pin, in log order. Failed writes are included because the
    // result is not looked at; pulse_failures_are_paced_and_bounded filters on it instead.
    std::vector<std::uint32_t> written(std::uint32_t pin) const
    {
        std::vector<std::uint32_t> v;
        for (const auto& e : requests())
            if (e.code == tm_::gpio_set && e.pin == pin)
                v.push_back(e.value);
        return v;
    }
    // Output of the latest run; a later run() or captured() assignment replaces it, so check it
    // before starting another.
    support::output o;
};

// One loopback run: how the board misbehaves and the exact text, return value, final output level
// and simulated duration that must follow. Failing cycles still give result 0; -1 is kept for a
// direction setup that fails.
struct loopback_case {
    const char* name;
    unsigned pair;
    std::function<void(tm_::board_model&)> setup;
    std::string out;
    int result;
    std::uint32_t out_level; // the output's level afterwards
    std::uint64_t duration_us;
};

// Requests of pair 1, counted from 1: DIR_IN, DIR_OUT, then per cycle SET 1,
// GET, SET 0, GET.
const std::string set30 = "<T1> DBG:set gpio 30 failure!\n";
const std::string get28 = "<T1> DBG:get gpio 28 failure!\n";

// The durations follow from where a cycle stops. A full cycle has two 500 ms pauses, so five take
// 5 s. An input stuck at 1 fails at the triggered read, after 500 ms: five such cycles take 2.5 s
// and leave the output at 1, since the release is skipped. An input stuck at 0 passes that read
// and fails at the released one, so the time stays 5 s. A failed trigger write costs no pause at
// all, which leaves 4 s for the other four cycles.
std::vector<loopback_case> loopback_cases()
{
    // A connected input reads the inverse of its output: 0 when triggered, 1 when released. The
    // script {0,1, 1, 0,1, 0,0, 0,1} therefore gives pass, fail at the triggered read, pass, fail
    // at the released read, pass: 3 good, 2 bad, 4.5 s. A 2 passes both reads because the checks
    // reject just 1 and 0 respectively. fail_nth(2 + 4 * 4 + 4) is request 22, the last read of
    // cycle five.
    return {
        {"connected pair follows the output", 1, [](auto&) {}, full_pass(1), 0, 0, 5 * s},
        {"connected pair 2", 2, [](auto&) {}, full_pass(2), 0, 0, 5 * s},
        {"input stays at 1", 1, [](auto& m) { m.stick(28, 1); },
         repeat(gbk("报警输入1,报警输出1测试失败,alarm_in.value:1.\n"), 5) + closing(1) + counted(1, 0, 5),
         0, 1, 5 * 500 * ms},
        {"input stuck at 0", 1, [](auto& m) { m.stick(28, 0); },
         repeat(gbk("报警输入1,报警输出1测试失败,alarm_in.value :0.\n"), 5) + closing(1) + counted(1, 0, 5),
         0, 0, 5 * s},
        {"two failing cycles on pair 2", 2,
         [](auto& m) { m.script_reads(29, {0, 1, 1, 0, 1, 0, 0, 0, 1}); },
         pass_line(2) + gbk("报警输入2,报警输出2测试失败,alarm_in.value:1.\n") + pass_line(2) +
             gbk("报警输入2,报警输出2测试失败,alarm_in.value :0.\n") + pass_line(2) + closing(2) +
             counted(2, 3, 2),
         0, 0, 4500 * ms},
        {"a reading of 2 is neither level", 1, [](auto& m) { m.stick(28, 2); }, full_pass(1), 0, 0, 5 * s},
        {"trigger write fails", 1, [](auto& m) { m.fail_nth(3); },
         set30 + gbk("设置报警输出1为触发状态失败.\n") + repeat(pass_line(1), 4) + closing(1) + counted(1, 4, 1),
         0, 0, 4 * s},
        {"positive ioctl result fails the trigger write", 1, [](auto& m) { m.fail_nth(3, 1); },
         set30 + gbk("设置报警输出1为触发状态失败.\n") + repeat(pass_line(1), 4) + closing(1) + counted(1, 4, 1),
         0, 0, 4 * s},
        {"triggered read fails", 1, [](auto& m) { m.fail_nth(4); },
         get28 + gbk("报警输出1为触发状态,读取报警输入1失败.\n") + repeat(pass_line(1), 4) + closing(1) +
             counted(1, 4, 1),
         0, 0, 4500 * ms},
        {"release write fails", 1, [](auto& m) { m.fail_nth(5); },
         set30 + gbk("设置报警输出1为非触发状态失败.\n") + repeat(pass_line(1), 4) + closing(1) + counted(1, 4, 1),
         0, 0, 4500 * ms},
        {"released read fails in the last cycle", 1, [](auto& m) { m.fail_nth(2 + 4 * 4 + 4); },
         repeat(pass_line(1), 4) + get28 + gbk("报警输出1为非触发状态,读取报警输入1失败.\n") + closing(1) +
             counted(1, 4, 1),
         0, 0, 5 * s},
        {"input direction fails", 1, [](auto& m) { m.fail_nth(1); },
         "<T1> DBG:set gpio pin 28 's direction to input failure!\n"
         "<T1> ERR:set alarm_in gpio[28] direction input failure!\n",
         -1, 0, 0},
        {"output direction fails", 2, [](auto& m) { m.fail_nth(2); },
         "<T1> ERR:set alarm_in gpio[31] direction output failure!\n", -1, 0, 0},
    };
}

TEST_F(alarm, loopback_cases)
{
    for (const loopback_case& c : loopback_cases()) {
        SCOPED_TRACE(c.name);
        // Request numbers and the clock must start afresh for each case, since fail_nth() and
        // duration_us count from the start of the run.
        sim::reset();
        c.setup(model());
        EXPECT_EQ(run(alarm_loopback_test, c.pair), c.result);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        // Looks at the output pin of the pair, which is independent of an input that the case has
        // stuck at some level.
        EXPECT_EQ(model().driven_level(c.pair == 1 ? 30 : 31), c.out_level);
        EXPECT_EQ(sim::clock().now_us(), c.duration_us);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(alarm, loopback_reads_each_level_500ms_after_driving_it)
{
    run(alarm_loopback_test, 1);
    const auto& log = requests();
    // Two direction requests and five cycles of four make 22. The assertion also guards the
    // indexing below, where the last cycle starts at 18 and reaches log[21].
    ASSERT_EQ(log.size(), 2u + 5 * 4);
    EXPECT_EQ(log[0].code, tm_::gpio_dir_in);
    EXPECT_EQ(log[0].pin, 28u);
    EXPECT_EQ(log[1].code, tm_::gpio_dir_out);
    EXPECT_EQ(log[1].pin, 30u);
    // The output is configured with level 0, so it starts out released.
    EXPECT_EQ(log[1].value, 0u);
    for (std::size_t i = 2; i < log.size(); i += 4) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].code, tm_::gpio_set);
        EXPECT_EQ(log[i].value, 1u);
        EXPECT_EQ(log[i + 1].code, tm_::gpio_get);
        EXPECT_EQ(log[i + 1].pin, 28u);
        // The pause lies between driving the level and reading it back, which gives the input time
        // to follow.
        EXPECT_EQ(log[i + 1].time_us - log[i].time_us, 500 * ms);
        EXPECT_EQ(log[i + 2].code, tm_::gpio_set);
        EXPECT_EQ(log[i + 2].value, 0u);
        // The release is written at the very time of the triggered read; a pause here would
        // lengthen every cycle.
        EXPECT_EQ(log[i + 2].time_us, log[i + 1].time_us);
        EXPECT_EQ(log[i + 3].time_us - log[i + 2].time_us, 500 * ms);
    }
    EXPECT_EQ(model().dir(28), tm_::direction::input);
    EXPECT_EQ(model().dir(30), tm_::direction::output);
}

// Key 1 picks the routine by board_id: the pulse test reads the input first,
// the loopback test drives the output first.
TEST_F(alarm, key_1_chooses_the_routine_by_board_id)
{
    // The ids surround the pulse set with near misses: 0x2100B is odd yet pulses, 0x2100C is even
    // yet does not, and 0x1000B shares just the low digits. A rule by parity, range or low byte
    // would fail here.
    const struct { std::uint32_t id; bool pulse; } cases[] = {
        {0x21000, true}, {0x21002, true}, {0x21004, true}, {0x21006, true}, {0x21008, true},
        {0x2100A, true}, {0x2100B, true}, {0x21001, false}, {0x21003, false}, {0x21009, false},
        {0x2100C, false}, {0x1000B, false}, {0x0, false}, {0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        sim::reset();
        model().set_board_id(c.id);
        // With the input at 0 the pulse test starts without waiting, while the loopback test fails
        // every released read. The two routines thus also differ in their output.
        model().stick(28, 0);
        o = captured(alarm_test_one_pair);
        const auto& log = requests();
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(log[0].code, tm_::get_boot_parms);
        // Entries 1 and 2 are the direction requests common to both routines, so entry 3 is the
        // first that tells them apart.
        EXPECT_EQ(log[3].code, c.pulse ? tm_::gpio_get : tm_::gpio_set);
        EXPECT_EQ(o.out, c.pulse ? all_passed(1)
                                 : repeat(gbk("报警输入1,报警输出1测试失败,alarm_in.value :0.\n"), 5) +
                                       closing(1) + counted(1, 0, 5));
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

// One run of a whole key handler. The request count shows how far it got and whether a second pair
// was still tried.
struct handler_case {
    const char* name;
    void (*handler)();
    std::function<void(tm_::board_model&)> setup;
    std::string out;
    std::string err;
    std::size_t requests;
};

TEST_F(alarm, handler_cases)
{
    const std::string dir_in_28 = "<T1> DBG:set gpio pin 28 's direction to input failure!\n"
                                  "<T1> ERR:set alarm_in gpio[28] direction input failure!\n";
    // Key 1 first reads the boot parameters, so a clean run makes 1 + 2 + 20 = 23 requests and its
    // input direction is request 2. Key 2 does not read them: two loopback runs make 2 * 22 = 44
    // even on a pulse board, and its input direction is request 1. When pair 1 stops there, pair 2
    // still adds 22, giving 23. Request 22 + 2 is pair 2's output direction.
    const handler_case cases[] = {
        {"key 1 on a connected board", alarm_test_one_pair, [](auto&) {}, full_pass(1), "", 1 + 2 + 20},
        {"key 1, boot parameters unreadable", alarm_test_one_pair, [](auto& m) { m.fail_nth(1); },
         "<T1> ERR:ioctl error errno=5 \n", "", 1},
        {"key 1, input direction fails", alarm_test_one_pair, [](auto& m) { m.fail_nth(2); },
         dir_in_28 + gbk("报警输入和输出1测试失败!\n"), "", 2},
        {"key 1, pulse board, output direction fails", alarm_test_one_pair,
         [](auto& m) { m.set_board_id(0x2100B); m.fail_nth(3); },
         "<T1> ERR:set alarm_in gpio[30] direction output failure!\n" + gbk("报警输入和输出1测试失败!\n"), "", 3},
        {"key 2 on a pulse board runs the loopback test twice", alarm_test_two_pairs,
         [](auto& m) { m.set_board_id(0x21000); }, full_pass(1) + full_pass(2), "", 44},
        {"key 2, pair 1 input direction fails, pair 2 still runs", alarm_test_two_pairs,
         [](auto& m) { m.fail_nth(1); }, dir_in_28 + gbk("报警输入和输出1测试失败!\n") + full_pass(2), "", 23},
        {"key 2, pair 2 output direction fails", alarm_test_two_pairs, [](auto& m) { m.fail_nth(22 + 2); },
         full_pass(1) + "<T1> ERR:set alarm_in gpio[31] direction output failure!\n" +
             gbk("报警输入和输出2测试失败!\n"),
         "", 24},
    };
    for (const handler_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        c.setup(model());
        o = captured(c.handler);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(requests().size(), c.requests);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(alarm, handlers_without_the_control_device)
{
    for (void (*handler)() : {alarm_test_one_pair, alarm_test_two_pairs}) {
        sim::reset();
        // Every open of the control device fails, so both handlers must report it on stderr, print
        // nothing on stdout and send no request.
        sim::plan().every("open /dev/tovio", sim::fails(ENOENT));
        o = captured(handler);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Open /dev/tovio: No such file or directory\n");
        EXPECT_EQ(model().request_count(), 0u);
    }
}

// ---- pulse test

TEST_F(alarm, pulse_waits_silently_for_the_input_then_pulses_for_three_seconds)
{
    // Idle at 1 (the output is released) until someone closes the contact.
    sim::clock().at(2500 * ms, [] { sim::tovio().stick(28, 0); });
    // The contact closes at 2.5 s, between two reads, so it is noticed at 3 s. Until then nothing
    // may be printed.
    EXPECT_EQ(run(alarm_pulse_test, 1), 0);
    EXPECT_EQ(o.out, all_passed(1));

    std::vector<std::uint64_t> reads, writes;
    for (const auto& e : requests()) {
        if (e.code == tm_::gpio_get)
            reads.push_back(e.time_us);
        if (e.code == tm_::gpio_set)
            writes.push_back(e.time_us);
    }
    EXPECT_EQ(reads, (std::vector<std::uint64_t>{0, 1 * s, 2 * s, 3 * s}));
    // The first pulse goes out at the time of the read that ended the wait. Six writes 500 ms
    // apart follow, and the pause after the last one, at 5.5 s, brings the end to 6 s.
    EXPECT_EQ(writes, (std::vector<std::uint64_t>{3 * s, 3500 * ms, 4 * s, 4500 * ms, 5 * s, 5500 * ms}));
    EXPECT_EQ(written(30), (std::vector<std::uint32_t>{1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(sim::clock().now_us(), 6 * s);
    EXPECT_EQ(model().driven_level(30), 0u);
}

// One pulse run with failing requests. writes lists successful writes only, whereas read_times
// includes the reads that failed.
struct pulse_case {
    const char* name;
    std::function<void(tm_::board_model&)> setup;
    std::string out;
    std::vector<std::uint32_t> writes;   // levels written to pin 30
    std::vector<std::uint64_t> read_times;
    std::uint64_t end_us;
};

// Requests: DIR_IN, DIR_OUT, then GET, SET x6.  After a failed request the
// test pauses a second; after ten failures it gives up with its summary.
std::vector<pulse_case> pulse_cases()
{
    std::string read_failed = get28 + gbk("报警输出1为触发状态,读取报警输入1失败.\n");
    std::string write_failed = set30 + gbk("设置报警输出1为触发状态失败.\n");
    // Ten attempts start at 0 to 9 s. The tenth failure is not followed by a pause, so those runs
    // end at 9 s rather than 10 s.
    std::vector<std::uint64_t> every_second;
    for (std::uint64_t i = 0; i < 10; ++i)
        every_second.push_back(i * s);
    // After a failure the test goes back to waiting for the input and starts the six pulses over.
    // With request 6 failing, 1 and 0 are written at 0 and 0.5 s and the third write fails at 1 s.
    // The one-second pause puts the next read at 2 s, six fresh writes follow, and the run ends at
    // 5 s with eight successful writes.
    return {
        {"first read fails, second reads 0", [](auto& m) { m.stick(28, 0); m.fail_nth(3); },
         read_failed + pulse_failed(1), {1, 0, 1, 0, 1, 0}, {0, 1 * s}, 4 * s},
        {"third pulse fails: wait again, then all six", [](auto& m) { m.stick(28, 0); m.fail_nth(6); },
         write_failed + pulse_failed(1), {1, 0, 1, 0, 1, 0, 1, 0}, {0, 2 * s}, 5 * s},
        {"a write of 0 fails with the trigger text", [](auto& m) { m.stick(28, 0); m.fail_nth(5); },
         write_failed + pulse_failed(1), {1, 1, 0, 1, 0, 1, 0}, {0, 1500 * ms}, 4500 * ms},
        {"reads that keep failing give up after ten", [](auto& m) { m.fail_code(tm_::gpio_get); },
         repeat(read_failed, 10) + pulse_failed(1), {}, every_second, 9 * s},
        {"writes that keep failing give up after ten",
         [](auto& m) { m.stick(28, 0); m.fail_code(tm_::gpio_set); }, repeat(write_failed, 10) + pulse_failed(1),
         {}, every_second, 9 * s},
    };
}

TEST_F(alarm, pulse_failures_are_paced_and_bounded)
{
    for (const pulse_case& c : pulse_cases()) {
        SCOPED_TRACE(c.name);
        sim::reset();
        c.setup(model());
        // The routine returns 0 even after giving up; the failure shows in the printed summary
        // alone.
        EXPECT_EQ(run(alarm_pulse_test, 1), 0);
        EXPECT_EQ(o.out, c.out);
        std::vector<std::uint32_t> ok_writes;
        std::vector<std::uint64_t> read_times;
        for (const auto& e : requests()) {
            // Failed writes are in the log too, so the result has to be checked to get the levels
            // that reached the pin.
            if (e.code == tm_::gpio_set && e.result == 0)
                ok_writes.push_back(e.value);
            if (e.code == tm_::gpio_get)
                read_times.push_back(e.time_us);
        }
        EXPECT_EQ(ok_writes, c.writes);
        EXPECT_EQ(read_times, c.read_times);
        EXPECT_EQ(sim::clock().now_us(), c.end_us);
        EXPECT_EQ(model().driven_level(30), 0u);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

// Only a reading of exactly 1 is idle: the routine reads once a second
// while it sees 1, and any other value starts the pulses at once.
TEST_F(alarm, pulse_wait_ends_on_any_reading_but_1)
{
    struct reading_case {
        std::vector<std::uint32_t> reads; // then idle (1) for good
        std::vector<std::uint64_t> read_times;
    };
    // 2, 7 and 0xFFFFFFFF check that the wait compares with exactly 1 instead of waiting for 0. In
    // {1, 1, 0} the pulses start at the third read, at 2 s, and the run ends at 5 s.
    const reading_case cases[] = {
        {{0}, {0}},
        {{2}, {0}},
        {{0xFFFFFFFF}, {0}},
        {{1, 1, 0}, {0, 1 * s, 2 * s}},
        {{1, 2}, {0, 1 * s}},
        {{1, 1, 1, 7}, {0, 1 * s, 2 * s, 3 * s}},
    };
    for (const reading_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reads));
        sim::reset();
        model().stick(28, 1);
        model().script_reads(28, c.reads);
        // A wait that goes on past its reading: closing the contact later ends it.
        sim::clock().at(3600 * s, [] { sim::tovio().stick(28, 0); });
        EXPECT_EQ(run(alarm_pulse_test, 1), 0);
        EXPECT_EQ(o.out, all_passed(1));
        std::vector<std::uint64_t> reads;
        for (const auto& e : requests())
            if (e.code == tm_::gpio_get)
                reads.push_back(e.time_us);
        EXPECT_EQ(reads, c.read_times);
        EXPECT_EQ(written(30), (std::vector<std::uint32_t>{1, 0, 1, 0, 1, 0}));
        // Six pulses with a 500 ms pause after each take 3 s from the last read.
        EXPECT_EQ(sim::clock().now_us(), c.read_times.back() + 3 * s);
    }
}

// SIGINT or SIGTERM during a pause: the handler's line, the pause cut short
// at the signal, and the test goes on to its end.
TEST_F(alarm, a_signal_cuts_a_pause_short_and_the_test_goes_on)
{
    // One handler run with a signal at a fixed simulated time. board selects the routine for key
    // 1: 0x21001 gives the loopback test, 0x2100B the pulse test.
    struct signal_case {
        const char* name;
        void (*handler)();
        std::uint32_t board;
        std::function<void(tm_::board_model&)> setup;
        std::uint64_t at_us;
        int sig;
        std::string out;
        std::uint64_t end_us; // the run's end, the rest of the pause not taken
    };
    auto none = [](tm_::board_model&) {};
    // The expected texts carry the numbers: SIGINT is 2 and SIGTERM is 15.
    auto sig_line = [](int n) { return "\nuser_exit,sig=" + std::to_string(n) + "\n"; };
    // end_us is the undisturbed duration less the unused part of the pause. A signal at 1.2 s
    // falls in the pause from 1.0 to 1.5 s and saves 300 ms. In the waiting case it comes at 1.3
    // s: the input is read at once, still gives 1, and the next read at 2.3 s gives 0, so three
    // seconds of pulses start there.
    const signal_case cases[] = {
        {"key 1, SIGINT while the output is triggered", alarm_test_one_pair, 0x21001, none, 1200 * ms, SIGINT,
         pass_line(1) + sig_line(2) + repeat(pass_line(1), 4) + closing(1) + all_passed(1), 5 * s - 300 * ms},
        {"key 1, SIGTERM while it is released", alarm_test_one_pair, 0x21001, none, 3900 * ms, SIGTERM,
         repeat(pass_line(1), 3) + sig_line(15) + pass_line(1) + pass_line(1) + closing(1) + all_passed(1),
         5 * s - 100 * ms},
        {"key 2, SIGINT in pair 2's first pause", alarm_test_two_pairs, 0x21001, none, 5 * s + 100 * ms, SIGINT,
         full_pass(1) + sig_line(2) + full_pass(2), 10 * s - 400 * ms},
        {"key 1, pulse board, SIGINT while waiting for the input", alarm_test_one_pair, 0x2100B,
         [](auto& m) { m.script_reads(28, {1, 1, 1, 0}); }, 1300 * ms, SIGINT, sig_line(2) + all_passed(1),
         2300 * ms + 3 * s},
        {"key 1, pulse board, SIGTERM between two pulses", alarm_test_one_pair, 0x2100B,
         [](auto& m) { m.stick(28, 0); }, 700 * ms, SIGTERM, sig_line(15) + all_passed(1), 3 * s - 300 * ms},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        model().set_board_id(c.board);
        c.setup(model());
        // Installed after the reset and before the signal is scheduled, so that it finds the
        // handler in place.
        os::install_signal(SIGTERM, signal_handler);
        os::install_signal(SIGINT, signal_handler);
        sim::current().signal_at(c.at_us, c.sig);
        o = captured(c.handler);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        // The first request after the signal comes at the signal's time.
        for (const auto& e : requests())
            if (e.time_us >= c.at_us) {
                // Without the cut, the next request would come at the pause's normal end, for
                // example at 1.5 s instead of 1.2 s.
                EXPECT_EQ(e.time_us, c.at_us) << tm_::find_request(e.code)->name;
                break;
            }
        EXPECT_EQ(sim::clock().now_us(), c.end_us);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(alarm, pulse_direction_failure_returns_before_any_read)
{
    model().fail_nth(1);
    EXPECT_EQ(run(alarm_pulse_test, 2), -1);
    EXPECT_EQ(o.out, "<T1> DBG:set gpio pin 29 's direction to input failure!\n"
                     "<T1> ERR:set alarm_in gpio[29] direction input failure!\n");
    // The output direction is not even attempted, and no time passes.
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(sim::clock().now_us(), 0u);
}

} // namespace
