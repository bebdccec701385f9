// The real periphtest binary on a pseudo-terminal, and with a pipe as input.
#include "capture.hpp"
#include "console_child.hpp"
#include "console_text.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <termios.h>
#include <unistd.h>

using support::gbk;
using support::menu_text;
using support::prompt;

namespace {

// Expected console output is built up from this banner: start_text adds the masked BUILD line and
// the menu, and each test appends the prompts and replies it provokes. The result is compared
// whole with what the child printed, so one stray byte fails a test. The title is converted to
// GBK, where each Chinese character takes two bytes.
const std::string banner_head = "**************************************************\n" +
                                gbk("*           VANTORIUM IPC 外设测试程序           *\n") +
                                "**************************************************\n\n";

// Output up to the first prompt, with the BUILD line's date and time as "?".
std::string start_text() { return banner_head + "BUILD: ?\n" + menu_text(); }

// Replaces the text from "BUILD: " up to, but not including, the next newline, so the line break
// still takes part in the comparison. Output without a BUILD line comes back unchanged and then
// fails against start_text.
std::string mask_build(std::string out)
{
    std::size_t b = out.find("BUILD: ");
    if (b != std::string::npos) {
        std::size_t e = out.find('\n', b);
        out.replace(b, e - b, "BUILD: ?");
    }
    return out;
}

// Compares the four flag words and the control characters one by one. Line speeds are not part of
// the comparison.
bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(on_a_terminal, banner_menu_and_q_with_the_terminal_left_as_it_was)
{
    support::console_child c;
    c.start_on_pty();
    ASSERT_TRUE(c.wait_for(prompt())) << c.output;
    // The prompt is printed before the terminal is switched, as the pipe tests show by their order
    // of lines. Keys typed on sight of the prompt alone could still meet the terminal's old echo
    // and line editing.
    ASSERT_TRUE(c.wait_raw());
    c.type("q\r");
    EXPECT_EQ(c.finish(), 0);
    EXPECT_EQ(mask_build(c.output), start_text() + prompt() + "q\n");
    EXPECT_TRUE(same_settings(c.settings(), c.initial()));

    std::size_t b = c.output.find("BUILD: ");
    ASSERT_NE(b, std::string::npos);
    // Fifty stars and a newline make 51 bytes, the GBK title line is 51 as well, and the last star
    // line has two newlines, 52. BUILD therefore starts at offset 154.
    EXPECT_EQ(b, 51u + 51u + 52u);
}

TEST(on_a_terminal, raw_mode_with_its_own_echo_and_backspace)
{
    support::console_child c;
    c.start_on_pty();
    ASSERT_TRUE(c.wait_for(prompt()));
    ASSERT_TRUE(c.wait_raw());
    termios raw = c.settings();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    // ISIG must stay on, because the signal test relies on the terminal turning byte 0x03 into
    // SIGINT.
    EXPECT_EQ(raw.c_lflag & ISIG, tcflag_t(ISIG));
    EXPECT_EQ(raw.c_iflag & ICRNL, tcflag_t(ICRNL));
    // With VMIN at 1 a read returns as soon as one key arrives, which lets the program echo key by
    // key.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], c.initial().c_cc[VTIME]);

    // Later waits and comparisons start at this offset, so the banner and first prompt cannot
    // satisfy them.
    std::size_t from = c.output.size();
    c.type("1");
    ASSERT_TRUE(c.wait_for("1", from));
    c.type("\b");
    // Erasing takes three bytes: step back, overwrite with a space, step back again. The erased 1
    // must not reach the menu, so the line that Enter completes is just "x".
    ASSERT_TRUE(c.wait_for("1\b \b", from));
    c.type("x\r"); // Enter arrives as LF: ICRNL is left on
    ASSERT_TRUE(c.wait_for(prompt(), from));
    EXPECT_EQ(c.output.substr(from), "1\b \bx\n" + prompt());

    ASSERT_TRUE(c.wait_raw());
    c.type("q\r");
    EXPECT_EQ(c.finish(), 0);
    EXPECT_TRUE(same_settings(c.settings(), c.initial()));
}

TEST(on_a_terminal, sigint_and_sigterm_print_their_line_and_the_wait_goes_on)
{
    support::console_child c;
    c.start_on_pty();
    ASSERT_TRUE(c.wait_for(prompt()));
    ASSERT_TRUE(c.wait_raw());
    std::size_t from = c.output.size();
    c.type("\x03"); // the interrupt key
    // Waiting for the first line before sending SIGTERM fixes the order of the two messages. No
    // new prompt appears between them, so the x typed afterwards still belongs to the same read.
    ASSERT_TRUE(c.wait_for("\nuser_exit,sig=2\n", from)) << c.output.substr(from);
    kill(c.pid(), SIGTERM);
    ASSERT_TRUE(c.wait_for("\nuser_exit,sig=15\n", from)) << c.output.substr(from);
    c.type("x\r");
    ASSERT_TRUE(c.wait_for("x\n" + prompt(), from));
    EXPECT_EQ(c.output.substr(from),
              "\nuser_exit,sig=2\n\nuser_exit,sig=15\nx\n" + prompt());
    ASSERT_TRUE(c.wait_raw());
    c.type("q\r");
    EXPECT_EQ(c.finish(), 0);
}

// A pipe has no terminal settings, so the calls made before reading fail, and so does the one that
// restores them. The echoed input lands between these two strings.
const std::string no_terminal_before = "<T1> ERR:readline:tcgetattr\n<T1> ERR:readline:tcsetattr\n";
const std::string no_terminal_after = "<T1> ERR:readline:tcsetattr 2\n";

TEST(on_a_pipe, each_read_prints_the_three_terminal_lines)
{
    support::console_child c;
    c.start_on_pipes();
    // Both lines are written at once, so the first read must leave "q" in the pipe for the second.
    c.type("x\nq\n");
    EXPECT_EQ(c.finish(), 0);
    EXPECT_EQ(mask_build(c.output),
              start_text() + prompt() + no_terminal_before + "x" + no_terminal_after + "\n" +
              prompt() + no_terminal_before + "q" + no_terminal_after + "\n");
}

TEST(on_a_pipe, end_of_input_ends_the_program_with_1)
{
    // The number after "i=" is how many characters the unfinished line already held: 0 for empty
    // input, 1 for "x". In the third row "x\n" completes one read, and the next one starts again
    // at 0.
    struct eof_case { const char* typed; std::string tail; };
    const eof_case cases[] = {
        {"", prompt() + no_terminal_before + "<T1> ERR:readline:read,i=0\n" + no_terminal_after + "\n"},
        {"x", prompt() + no_terminal_before + "x<T1> ERR:readline:read,i=1\n" + no_terminal_after + "\n"},
        {"x\n", prompt() + no_terminal_before + "x" + no_terminal_after + "\n" +
                prompt() + no_terminal_before + "<T1> ERR:readline:read,i=0\n" + no_terminal_after + "\n"},
    };
    for (const eof_case& e : cases) {
        SCOPED_TRACE(e.typed);
        support::console_child c;
        c.start_on_pipes();
        c.type(e.typed);
        // Without this the child would go on waiting for input, since none of these cases types q.
        c.end_input();
        EXPECT_EQ(c.finish(), 1);
        EXPECT_EQ(mask_build(c.output), start_text() + e.tail);
    }
}

} // namespace
