/*
 * Runs the console: startup prepares the pins, signals and menu, then menu_loop prompts, takes a
 * key through readline and calls the handler of the matching row. The same table feeds the printed
 * menu and the dispatch, and both walk it to the 0xFF end row. readline changes the terminal mode
 * only while it reads, so handlers run under the settings it found. Its status, not the key
 * buffer, tells the loop when the console is lost.
 */
#include "menu.hpp"

#include "handlers.hpp"
#include "os.hpp"
#include "texts.hpp"
#include "tovio.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The macro turns each texts.def row into an initializer, swapping key and name to match the
// struct. With the end row added, more than 17 rows would not compile.
const test_item test_items[18] = {
#define PERIPHTEST_MENU_ROW(key, name, handler) {name, key, handler},
#include "texts.def"
    {nullptr, 0xFF, nullptr},
};

void print_menu()
{
    std::printf(texts::menu_title);
    for (const test_item* row = test_items; row->key != 0xFF; ++row)
        std::printf(texts::menu_row, row->key, row->name);
}

// Takes one byte at a time and does its own echo and erasing, since the terminal's are switched
// off. A line ends at a tab, a newline or when maxlen - 1 characters are held: with maxlen 4 the
// third character ends it without Enter.
line_result readline(char* buf, int maxlen)
{
    if (!buf) {
        std::printf(texts::readline_null_buf);
        std::exit(1);
    }

    termios saved{};
    bool have_settings = os::tcgetattr(0, &saved) == 0;
    if (!have_settings)
        std::printf(texts::readline_tcgetattr_failed);

    // Without the settings there is nothing sound to apply (zeroed settings
    // would hang up a terminal): the terminal is left alone, and the mode
    // switch and the restore are reported as not done.
    if (have_settings) {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        if (os::tcsetattr(0, TCSANOW, &raw) != 0)
            std::printf(texts::readline_tcsetattr_failed);
    } else {
        std::printf(texts::readline_tcsetattr_failed);
    }

    line_result result{line_status::complete, 0};
    int i = 0;
    for (;;) {
        // Set afresh on every pass, because Linux select counts the timeval down to the time left.
        // A timeout only starts another wait.
        timeval timeout{1, 0};
        if (os::select_console(&timeout) == 0)
            continue;

        ssize_t n = os::read(0, &buf[i], 1);
        // errno counts only for a negative result; a read of 0 bytes is the end of input and
        // leaves errno unset.
        if (n <= 0) {
            // A hung-up terminal (EIO) is gone just like one at its end.
            bool gone = n == 0 || errno == EIO;
            std::printf(texts::readline_read_failed, i);
            result.status = gone ? line_status::input_ended : line_status::read_failed;
            break;
        }
        ++result.bytes_read;

        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c == '\t' || c == '\n') {
            buf[i] = '\0';
            break;
        }
        if (c == '\b') {
            if (i > 0) {
                // Steps back, blanks the character and steps back again. At the start of the line
                // a backspace is dropped, so i cannot go below 0.
                std::fputs("\b \b", stdout);
                if (std::fflush(stdout) != 0)
                    std::printf(texts::readline_fflush_failed);
                --i;
            }
        } else {
            if (std::fputc(c, stdout) == EOF)
                std::printf(texts::readline_fputc_failed);
            if (std::fflush(stdout) != 0)
                std::printf(texts::readline_fflush_failed);
            ++i;
        }
        if (i == maxlen - 1) {
            buf[i] = '\0';
            break;
        }
    }

    if (!have_settings || os::tcsetattr(0, TCSANOW, &saved) != 0)
        std::printf(texts::readline_restore_failed);
    return result;
}

void signal_handler(int sig)
{
    // Formatted here by hand: stdio is not safe inside a signal handler.
    int saved_errno = errno;
    constexpr auto& head = texts::user_exit;
    // The head's terminator is not copied; 16 more bytes are ample for a sign, ten digits and the
    // newline.
    char line[sizeof head + 16];
    std::memcpy(line, head, sizeof head - 1);
    std::size_t len = sizeof head - 1;

    char digits[12];
    int nd = 0;
    // Negating as unsigned also holds for the smallest int, whose negation would overflow as a
    // signed value.
    unsigned v = sig < 0 ? 0u - unsigned(sig) : unsigned(sig);
    // Digits come out lowest first, so 15 is stored as 5, 1 and copied backwards below; the do
    // loop gives 0 its one digit.
    do {
        digits[nd++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (sig < 0)
        line[len++] = '-';
    while (nd)
        line[len++] = digits[--nd];
    line[len++] = '\n';

    (void)os::write(1, line, len);
    // The interrupted code may be about to test errno, which write can change.
    errno = saved_errno;
}

void startup()
{
    // Done before the menu can run a test, since the handlers read pin_map.
    fill_pin_map();
    os::install_signal(SIGTERM, signal_handler);
    os::install_signal(SIGINT, signal_handler);

    std::printf(texts::banner_rule);
    std::printf(texts::banner_title);
    std::printf(texts::banner_rule);
    std::printf("\n");
    std::printf(texts::build_line, __DATE__, __TIME__);

    os::usleep(100000);
    std::fflush(stdout);
    print_menu();
}

// Reads that fail in a row, with nothing read in between, before the loop
// gives up on the console.
static constexpr int max_failed_reads = 2;

// Returns 0 after q and 1 when the console is lost. The items parameter lets a caller supply
// another table, which must also end with key 0xFF.
int menu_loop(const test_item* items)
{
    char key[4] = {'0', '\0', '\0', '\0'};
    int failed_reads = 0;
    for (;;) {
        std::printf(texts::prompt);
        if (std::fflush(stdout) != 0)
            std::printf(texts::main_fflush_failed);
        if (os::usleep(100000) != 0)
            std::printf(texts::main_usleep_failed);

        line_result r = readline(key, sizeof key);
        std::printf("\n");

        // The console is gone: running the buffered key again would only spin.
        if (r.status == line_status::input_ended)
            return 1;
        if (r.status == line_status::read_failed) {
            // Bytes read before the failure show the console still worked, so the count restarts
            // at 1; two failures in a row with no bytes in the second end the loop.
            failed_reads = r.bytes_read > 0 ? 1 : failed_reads + 1;
            if (failed_reads >= max_failed_reads)
                return 1;
        } else {
            failed_reads = 0;
        }

        unsigned char c = static_cast<unsigned char>(key[0]);
        if (c == '\n' || c == '\r' || c == '\0')
            continue;
        for (const test_item* row = items; row->key != 0xFF; ++row)
            if (row->key == c) {
                if (row->handler)
                    row->handler();
                break;
            }
        // Tested after the table walk, so a row with key q would have its handler run first.
        if (c == 'q')
            return 0;
    }
}
