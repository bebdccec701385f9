// The menu, readline and the loop on the simulated console.
#include "board_test.hpp"
#include "console_text.hpp"
#include "menu.hpp"
#include "handlers.hpp"

#include <csignal>
#include <cstring>
#include <regex>

using support::captured;
using support::gbk;
using support::menu_text;
using support::prompt;

namespace {

// Global because the rows hold plain function pointers: only a lambda without captures converts to
// one, so the handlers have no other place to record to.
std::string ran; // keys whose handler ran, in order

// Same shape as the real table, with handlers that only note their key. The null handler of q is
// what ends the loop, and 0xFF marks the end of the rows.
const test_item recording_items[] = {
    {"zero", '0', [] { ran += '0'; }},
    {"one", '1', [] { ran += '1'; }},
    {"two", '2', [] { ran += '2'; }},
    {"n", 'n', [] { ran += 'n'; }},
    {"help", 'h', [] { ran += 'h'; }},
    {"quit", 'q', nullptr},
    {nullptr, 0xFF, nullptr},
};

struct loop_run {
    int status;
    std::string ran;
    std::string out;
};

// Runs the loop on input that must have been typed beforehand. The record is cleared first so that
// a second run in one test starts empty, and -1 is a status none of the tests expect.
loop_run run_loop(const test_item* items = recording_items)
{
    ran.clear();
    int status = -1;
    auto o = captured([&] { status = menu_loop(items); });
    return {status, ran, o.out};
}


class menu : public board_test {};

struct key_case {
    const char* what;
    std::string typed;
    std::string ran;
};

// A line ends at Enter, at TAB or with its third character, and its first character alone selects
// the row. In "123q\n" the 3 ends the first line, so q starts the next one without an Enter
// between. In "2\n\nq\n" the bare Enter does not run 2 again. The DEL case is written as two
// literals because a hex escape would otherwise swallow the digits after it.
const key_case key_cases[] = {
    {"Enter alone runs nothing", "\nq\n", ""},
    {"only the first character counts", "12\nq\n", "1"},
    {"the third character ends the line", "123q\n", "1"},
    {"1 x Enter runs 1", "1x\nq\n", "1"},
    {"Backspace first is ignored", "\b2\nq\n", "2"},
    {"Backspace mid-line erases", "1\b2\nq\n", "2"},
    {"TAB ends the line like Enter", "1\tq\t", "1"},
    {"DEL counts as a character", "\x7f" "12q\n", ""},
    {"CR selects nothing", "\r\nq\n", ""},
    {"unmatched key", "x\nq\n", ""},
    {"keys are case-sensitive", "Q\nN\nq\n", ""},
    {"each line runs its key", "0\n1\n2\nn\nh\nq\n", "012nh"},
    {"a key stays in the buffer for Enter", "2\n\nq\n", "2"},
};

TEST_F(menu, keys_select_rows)
{
    for (const key_case& c : key_cases) {
        SCOPED_TRACE(c.what);
        // Drops whatever the previous case left behind before the new keys are typed.
        sim::reset();
        sim::console().type(c.typed);
        loop_run r = run_loop();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.ran, c.ran);
    }
}

// Backspace echoes as "\b \b": step back, overwrite with a blank, step back again. The newline
// after each line comes from the loop and not from readline, whose own tests below expect output
// without it.
TEST_F(menu, exact_bytes_of_a_session)
{
    sim::console().type("\n1\b2\nx\nq\n");
    loop_run r = run_loop();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, prompt() + "\n" + prompt() + "1\b \b2\n" + prompt() + "x\n" + prompt() + "q\n");
}

// The end row is never matched: not even a handler put into it runs.
TEST_F(menu, the_end_row_matches_nothing)
{
    const test_item with_end_handler[] = {
        {"one", '1', [] { ran += '1'; }},
        {"quit", 'q', nullptr},
        {nullptr, 0xFF, [] { ran += "end"; }},
    };
    // The typed byte equals the key of the end row, so a search that compared keys before testing
    // for the end would run its handler and record "end".
    sim::console().type("\xFF\n1\nq\n");
    loop_run r = run_loop(with_end_handler);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.ran, "1");
    EXPECT_EQ(r.out, prompt() + "\xFF\n" + prompt() + "1\n" + prompt() + "q\n");
}

// The erased 1 no longer counts, so 2, 3 and 4 are the three characters that fill the line, and 2
// is the one that selects.
TEST_F(menu, an_erase_frees_its_place_for_the_third_character)
{
    sim::console().type("1\b234q\n");
    loop_run r = run_loop();
    EXPECT_EQ(r.out, prompt() + "1\b \b234\n" + prompt() + "q\n");
    EXPECT_EQ(r.ran, "2");
}

// Of the five Backspaces only the one that follows the 1 has something to erase, so just one "\b
// \b" is echoed. The single prompt shows that all of it is still one line.
TEST_F(menu, backspace_at_the_start_echoes_nothing)
{
    sim::console().type("\b\b1\b\b\bq\n");
    loop_run r = run_loop();
    EXPECT_EQ(r.out, prompt() + "1\b \bq\n");
    EXPECT_EQ(r.ran, "");
}

// DEL is echoed as it is and takes up a place: 1, DEL and 2 make the three characters, and q
// already belongs to the next line.
TEST_F(menu, three_characters_end_the_line_with_their_echo)
{
    sim::console().type("1\x7f" "2q\n");
    loop_run r = run_loop();
    EXPECT_EQ(r.out, prompt() + "1\x7f" "2\n" + prompt() + "q\n");
    EXPECT_EQ(r.ran, "1");
}

// The 1 typed after q stays unread, because the loop returns as soon as q is selected.
TEST_F(menu, q_ends_with_status_0_and_runs_nothing_after)
{
    sim::console().type("q\n1\n");
    loop_run r = run_loop();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.ran, "");
}

// Fixes order, keys, names in GBK and handlers, so any change to the real table has to be made
// here too.
TEST_F(menu, the_real_table_is_final)
{
    struct row { unsigned char key; const char* name; void (*handler)(); };
    const row expected[] = {
        {'0', "测试所有外设", test_all},
        {'1', "测试报警(一进一出)", alarm_test_one_pair},
        {'2', "测试报警(二进二出)", alarm_test_two_pairs},
        {'3', "测试RS485", rs485_test},
        {'4', "测试RTC时钟", rtc_test},
        {'5', "测试枪机IRCUT电机左右移动", ircut_bullet_both},
        {'6', "测试枪机IRCUT电机左移动", ircut_bullet_left},
        {'7', "测试枪机IRCUT电机右移动", ircut_bullet_right},
        {'8', "测试半球IRCUT电机左右移动", ircut_dome_both},
        {'9', "测试半球IRCUT电机左移动", ircut_dome_left},
        {'a', "测试半球IRCUT电机右移动", ircut_dome_right},
        {'b', "测试复位前端芯片引脚", front_reset_test},
        {'c', "测试恢复设备缺省参数引脚", restore_default_test},
        {'d', "测试SD硬盘", sd_card_test},
        {'n', "获取一些设备信息", show_device_info},
        {'h', "帮助菜单", print_menu},
        {'q', "退出测试", nullptr},
    };
    // Seventeen keys plus the end row.
    ASSERT_EQ(std::size(test_items), 18u);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(test_items[i].key, expected[i].key);
        EXPECT_EQ(test_items[i].name, gbk(expected[i].name));
        EXPECT_EQ(test_items[i].handler, expected[i].handler);
    }
    EXPECT_EQ(test_items[17].key, 0xFF);
    EXPECT_EQ(test_items[17].name, nullptr);
    EXPECT_EQ(test_items[17].handler, nullptr);
}

TEST_F(menu, h_prints_the_menu_again)
{
    sim::console().type("h\nq\n");
    loop_run r = run_loop(test_items);
    EXPECT_EQ(r.out, prompt() + "h\n" + menu_text() + prompt() + "q\n");
}

TEST_F(menu, startup_prints_banner_build_line_and_menu)
{
    auto o = captured([] { startup(); });
    const std::string banner = "**************************************************\n" +
                               gbk("*           VANTORIUM IPC 外设测试程序           *\n") +
                               "**************************************************\n\n";
    // Guards the expected text itself: in GBK each Chinese character takes two bytes, so the six
    // of them fill 12 columns and the line is 50 columns plus its newline.
    ASSERT_EQ(gbk("*           VANTORIUM IPC 外设测试程序           *\n").size(), 51u);
    ASSERT_GE(o.out.size(), banner.size());
    EXPECT_EQ(o.out.substr(0, banner.size()), banner);

    std::string rest = o.out.substr(banner.size());
    std::size_t eol = rest.find('\n');
    ASSERT_NE(eol, std::string::npos);
    std::string build = rest.substr(0, eol + 1);
    // The build date and time change with each compilation, so only their shape is checked. The
    // day may start with a blank, as __DATE__ pads days below 10.
    EXPECT_TRUE(std::regex_match(build, std::regex(
        "BUILD: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}-"
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n")))
        << build;
    EXPECT_EQ(rest.substr(eol + 1), menu_text());

    // Exactly one pause of 100 ms during startup.
    EXPECT_EQ(sim::clock().sleeps(), std::vector<std::uint64_t>{100000});
    // The order of registration is checked as well: SIGTERM first, then SIGINT.
    const auto& sig = sim::current().signals;
    ASSERT_EQ(sig.size(), 2u);
    EXPECT_EQ(sig[0].first, SIGTERM);
    EXPECT_EQ(sig[1].first, SIGINT);
    EXPECT_EQ(sig[0].second, signal_handler);
    EXPECT_EQ(sig[1].second, signal_handler);
    EXPECT_EQ(pin_map.restore_default, 36);
}

// The handler prints its line and returns; despite the wording it does not end the program. The
// numbers are SIGINT and SIGTERM.
TEST_F(menu, signal_handler_line)
{
    for (int sig : {2, 15}) {
        auto o = captured([&] { signal_handler(sig); });
        EXPECT_EQ(o.out, "\nuser_exit,sig=" + std::to_string(sig) + "\n");
    }
}

TEST_F(menu, a_signal_at_the_prompt_prints_its_line_and_the_wait_goes_on)
{
    // Installs the handlers that the two signals below need. Its output is captured apart, so it
    // does not mix with the loop's.
    captured([] { startup(); });
    sim::console().signal(SIGINT).signal(SIGTERM).type("1\nq\n");
    loop_run r = run_loop();
    // No new prompt follows the signal lines: the interrupted wait resumes within the same line,
    // and the 1 typed afterwards still counts as its first character.
    EXPECT_EQ(r.out, prompt() + "\nuser_exit,sig=2\n\nuser_exit,sig=15\n1\n" + prompt() + "q\n");
    EXPECT_EQ(r.ran, "1");
}

TEST_F(menu, select_timeouts_keep_waiting)
{
    sim::console().idle(30).type("1\nq\n");
    loop_run r = run_loop();
    EXPECT_EQ(r.ran, "1");
    EXPECT_EQ(r.out, prompt() + "1\n" + prompt() + "q\n");
    // Thirty timeouts have to cost at least 30 simulated seconds. It is a lower bound because the
    // loop's own pauses add to the clock.
    EXPECT_GE(sim::clock().now_us(), 30'000'000u);
}

// The failure is reported after the prompt, which places the pause between prompt and reading, and
// the loop carries on to read q.
TEST_F(menu, failed_pause_and_its_line)
{
    sim::plan().nth("usleep", 1, sim::fails(EINTR));
    sim::console().type("q\n");
    loop_run r = run_loop();
    EXPECT_EQ(r.out, prompt() + "<T1> ERR:main:usleep\nq\n");
}

// ---- reads that fail, and the end of input

struct read_case {
    const char* what;
    std::function<void(sim::console_device&)> script;
    int status;
    std::string ran;
    // Number of error lines from readline; end of input produces one just as a failed read does.
    int read_error_lines;
};

// Status 0 means q was reached, 1 that the input gave out. A single failed read still runs the key
// in the buffer: 0 before anything was typed, otherwise the last one. So error, 1, error, q
// records "011". Two failures in a row end the loop, but a byte read in between starts the count
// afresh: after error, 2, error the 2 runs and q is still reached. End of input and EIO end the
// loop at once, without running a key.
const read_case read_cases[] = {
    {"a failed first read runs the default key 0",
     [](auto& c) { c.read_error(EINVAL).type("q\n"); }, 0, "0", 1},
    {"end of input at once ends the program",
     [](auto&) {}, 1, "", 1},
    {"a hung-up terminal (EIO) ends the program",
     [](auto& c) { c.read_error(EIO).type("1\nq\n"); }, 1, "", 1},
    {"end of input after a key ends without running it again",
     [](auto& c) { c.type("1\n"); }, 1, "1", 1},
    {"end of input mid-line ends without running the line",
     [](auto& c) { c.type("2"); }, 1, "", 1},
    {"two failed reads in a row end the program",
     [](auto& c) { c.read_error(EINVAL).read_error(EINVAL).type("q\n"); }, 1, "0", 2},
    {"failures apart from each other do not",
     [](auto& c) { c.read_error(EINVAL).type("1\n").read_error(EINVAL).type("q\n"); }, 0, "011", 2},
    {"a failure after bytes of the same line counts as the first",
     [](auto& c) { c.read_error(EINVAL).type("2").read_error(EINVAL).type("q\n"); }, 0, "02", 2},
};

TEST_F(menu, failed_reads_and_the_end_of_input)
{
    for (const read_case& c : read_cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        c.script(sim::console());
        loop_run r = run_loop();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.ran, c.ran);
        std::size_t lines = 0;
        // Each search starts one past the previous hit, so every error line is counted once,
        // whatever number follows "i=".
        for (std::size_t p = 0; (p = r.out.find("<T1> ERR:readline:read,i=", p)) != std::string::npos; ++p)
            ++lines;
        EXPECT_EQ(lines, std::size_t(c.read_error_lines));
        // However the loop ended, line editing and echo must be on again, or the user's shell
        // would be left without them.
        EXPECT_EQ(sim::console().state.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    }
}

// The 1 is echoed, then the error line reports one byte read. Its own newline is the first; the
// second is the one the loop prints after a line.
TEST_F(menu, end_of_input_exact_bytes)
{
    sim::console().type("1");
    loop_run r = run_loop();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, prompt() + "1<T1> ERR:readline:read,i=1\n\n");
}

// ---- readline on its own

class readline_test : public board_test {
protected:
    // Types first and reads afterwards, since the scripted console has to hold the input before
    // readline asks for it. The default length of 4 leaves room for three characters and the nul.
    line_result read(const std::string& typed, std::string* out = nullptr, int maxlen = 4)
    {
        sim::console().type(typed);
        line_result r{};
        auto o = captured([&] { r = readline(buf, maxlen); });
        if (out)
            *out = o.out;
        return r;
    }
    // The first four bytes are the line, preset to key 0; the z bytes behind them reveal a write
    // past maxlen.
    char buf[8] = {'0', 0, 0, 0, 'z', 'z', 'z', 'z'};
};

TEST_F(readline_test, line_holds_the_characters_and_a_nul)
{
    std::string out;
    EXPECT_EQ(read("ab\n", &out).status, line_status::complete);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(out, "ab");
}

// A length of 2 holds one character and its nul, so the line ends right after the a, without
// waiting for Enter.
TEST_F(readline_test, maxlen_bounds_the_line)
{
    std::string out;
    read("abcdefg\n", &out, 2);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(out, "a");
    EXPECT_EQ(buf[4], 'z');
}

// The x replaces the first old character, but no nul is written after it, so the old 2 and 3
// remain. The explicit length of 4 brings the nul into the comparison.
TEST_F(readline_test, failed_read_leaves_the_buffer_unterminated)
{
    std::memcpy(buf, "123", 4);
    sim::console().type("x").read_error(EINVAL);
    line_result r{};
    auto o = captured([&] { r = readline(buf, 4); });
    EXPECT_EQ(r.status, line_status::read_failed);
    EXPECT_EQ(r.bytes_read, 1);
    EXPECT_EQ(std::string(buf, 4), std::string("x23\0", 4));
    EXPECT_EQ(o.out, "x<T1> ERR:readline:read,i=1\n");
}

// The five kinds cover the ways out of the read: Enter, the third character, TAB, a failed read
// and end of input.
TEST_F(readline_test, terminal_switched_to_raw_and_restored_on_every_return)
{
    const std::string scripts[] = {"1\n", "123", "\t"};
    for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE(kind);
        sim::reset();
        auto& con = sim::console();
        // VMIN starts at a value raw mode has to change and VTIME at one it has to keep, so both a
        // missed and an excessive change show up.
        con.state.c_cc[VMIN] = 0;
        con.state.c_cc[VTIME] = 7;
        const termios before = con.state;
        if (kind < 3)
            con.type(scripts[kind]);
        else if (kind == 3)
            con.read_error(EINVAL);
        // kind 4: end of input
        captured([&] { readline(buf, 4); });

        // One switch to raw mode and one restore, and no further call that took effect.
        ASSERT_EQ(con.applied.size(), 2u);
        const termios& raw = con.applied[0];
        EXPECT_EQ(raw.c_lflag, before.c_lflag & ~tcflag_t(ICANON | ECHO));
        EXPECT_EQ(raw.c_iflag, before.c_iflag);
        EXPECT_EQ(raw.c_oflag, before.c_oflag);
        EXPECT_EQ(raw.c_cflag, before.c_cflag);
        EXPECT_EQ(raw.c_cc[VMIN], 1);
        EXPECT_EQ(raw.c_cc[VTIME], 7);
        EXPECT_EQ(std::memcmp(&con.applied[1], &before, sizeof before), 0);
        EXPECT_EQ(std::memcmp(&con.state, &before, sizeof before), 0);
    }
}

struct termios_case {
    const char* what;
    std::function<void(sim::console_device&)> setup;
    std::string out;
    // Settings that really reached the terminal; failed calls are not counted.
    std::size_t applied;
};

// If the settings cannot be read, both later steps report failure and nothing is applied, even
// though only tcgetattr was made to fail: the terminal must not receive settings that were never
// filled in. A failed switch does not prevent the restore, which is then the one setting applied.
// In the last case the queue lets the first tcsetattr succeed and fails the second.
const termios_case termios_cases[] = {
    {"not a terminal: the three lines, the line still read",
     [](auto& c) { c.is_terminal = false; },
     "<T1> ERR:readline:tcgetattr\n<T1> ERR:readline:tcsetattr\n1<T1> ERR:readline:tcsetattr 2\n", 0},
    {"settings unreadable: nothing applied to the terminal",
     [](auto&) { sim::plan().queue("tcgetattr <console>", {sim::fails(EIO)}); },
     "<T1> ERR:readline:tcgetattr\n<T1> ERR:readline:tcsetattr\n1<T1> ERR:readline:tcsetattr 2\n", 0},
    {"switch fails, restore works",
     [](auto&) { sim::plan().queue("tcsetattr <console>", {sim::fails(EIO)}); },
     "<T1> ERR:readline:tcsetattr\n1", 1},
    {"restore fails",
     [](auto&) { sim::plan().queue("tcsetattr <console>", {sim::succeeds, sim::fails(EIO)}); },
     "1<T1> ERR:readline:tcsetattr 2\n", 1},
};

TEST_F(readline_test, terminal_failures_do_not_stop_the_line)
{
    for (const termios_case& c : termios_cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        c.setup(sim::console());
        std::string out;
        EXPECT_EQ(read("1\n", &out).status, line_status::complete);
        EXPECT_STREQ(buf, "1");
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(sim::console().applied.size(), c.applied);
    }
}

TEST_F(readline_test, null_buffer_ends_the_program_with_1)
{
    // EXPECT_EXIT matches only what the child writes to stderr, while the message goes to stdout;
    // dup2 joins the two.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            readline(nullptr, 4);
        },
        ::testing::ExitedWithCode(1), "^<T1> ERR:readline:NULL == buf\n$");
}

} // namespace
