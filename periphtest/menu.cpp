#include "menu.hpp"

#include "os.hpp"
#include "tests.hpp"
#include "tovio.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const test_item test_items[18] = {
    {"测试所有外设", '0', test_all},
    {"测试报警(一进一出)", '1', alarm_test_one_pair},
    {"测试报警(二进二出)", '2', alarm_test_two_pairs},
    {"测试RS485", '3', rs485_test},
    {"测试RTC时钟", '4', rtc_test},
    {"测试枪机IRCUT电机左右移动", '5', ircut_bullet_both},
    {"测试枪机IRCUT电机左移动", '6', ircut_bullet_left},
    {"测试枪机IRCUT电机右移动", '7', ircut_bullet_right},
    {"测试半球IRCUT电机左右移动", '8', ircut_dome_both},
    {"测试半球IRCUT电机左移动", '9', ircut_dome_left},
    {"测试半球IRCUT电机右移动", 'a', ircut_dome_right},
    {"测试复位前端芯片引脚", 'b', front_reset_test},
    {"测试恢复设备缺省参数引脚", 'c', restore_default_test},
    {"测试SD硬盘", 'd', sd_card_test},
    {"获取一些设备信息", 'n', show_device_info},
    {"帮助菜单", 'h', print_menu},
    {"退出测试", 'q', nullptr},
    {nullptr, 0xFF, nullptr},
};

void print_menu()
{
    std::printf("\tT1 test menu:\n");
    for (const test_item* row = test_items; row->key != 0xFF; ++row)
        std::printf("\t[%c] %s\n", row->key, row->name);
}

line_result readline(char* buf, int maxlen)
{
    if (!buf) {
        std::printf("<T1> ERR:readline:NULL == buf\n");
        std::exit(1);
    }

    termios saved{};
    bool have_settings = os::tcgetattr(0, &saved) == 0;
    if (!have_settings)
        std::printf("<T1> ERR:readline:tcgetattr\n");

    // Without the settings there is nothing sound to apply (zeroed settings
    // would hang up a terminal): the terminal is left alone, and the mode
    // switch and the restore are reported as not done.
    if (have_settings) {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        if (os::tcsetattr(0, TCSANOW, &raw) != 0)
            std::printf("<T1> ERR:readline:tcsetattr\n");
    } else {
        std::printf("<T1> ERR:readline:tcsetattr\n");
    }

    line_result result{line_status::complete, 0};
    int i = 0;
    for (;;) {
        timeval timeout{1, 0};
        if (os::select_console(&timeout) == 0)
            continue;

        ssize_t n = os::read(0, &buf[i], 1);
        if (n <= 0) {
            // A hung-up terminal (EIO) is gone just like one at its end.
            bool gone = n == 0 || errno == EIO;
            std::printf("<T1> ERR:readline:read,i=%d\n", i);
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
                std::fputs("\b \b", stdout);
                if (std::fflush(stdout) != 0)
                    std::printf("<T1> ERR:readline:fflush\n");
                --i;
            }
        } else {
            if (std::fputc(c, stdout) == EOF)
                std::printf("<T1> ERR:readline:fputc\n");
            if (std::fflush(stdout) != 0)
                std::printf("<T1> ERR:readline:fflush\n");
            ++i;
        }
        if (i == maxlen - 1) {
            buf[i] = '\0';
            break;
        }
    }

    if (!have_settings || os::tcsetattr(0, TCSANOW, &saved) != 0)
        std::printf("<T1> ERR:readline:tcsetattr 2\n");
    return result;
}

void signal_handler(int sig)
{
    // Formatted here by hand: stdio is not safe inside a signal handler.
    int saved_errno = errno;
    static constexpr char head[] = "\nuser_exit,sig=";
    char line[sizeof head + 16];
    std::memcpy(line, head, sizeof head - 1);
    std::size_t len = sizeof head - 1;

    char digits[12];
    int nd = 0;
    unsigned v = sig < 0 ? 0u - unsigned(sig) : unsigned(sig);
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
    errno = saved_errno;
}

void startup()
{
    fill_pin_map();
    os::install_signal(SIGTERM, signal_handler);
    os::install_signal(SIGINT, signal_handler);

    std::printf("**************************************************\n");
    std::printf("*           VANTORIUM IPC 外设测试程序           *\n");
    std::printf("**************************************************\n\n");
    std::printf("BUILD: %s-%s\n", __DATE__, __TIME__);

    os::usleep(100000);
    std::fflush(stdout);
    print_menu();
}

// Reads that fail in a row, with nothing read in between, before the loop
// gives up on the console.
static constexpr int max_failed_reads = 2;

int menu_loop(const test_item* items)
{
    char key[4] = {'0', '\0', '\0', '\0'};
    int failed_reads = 0;
    for (;;) {
        std::printf("\n请选择测试项(默认值=0): ");
        if (std::fflush(stdout) != 0)
            std::printf("<T1> ERR:main:fflush\n");
        if (os::usleep(100000) != 0)
            std::printf("<T1> ERR:main:usleep\n");

        line_result r = readline(key, sizeof key);
        std::printf("\n");

        // The console is gone: running the buffered key again would only spin.
        if (r.status == line_status::input_ended)
            return 1;
        if (r.status == line_status::read_failed) {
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
        if (c == 'q')
            return 0;
    }
}
