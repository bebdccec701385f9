// Key 3: the RS-485 port on the simulated board.
#include "board_test.hpp"
#include "rs485.hpp"
#include "sim/serial.hpp"
#include "handlers.hpp"

#include <cstring>
#include <fcntl.h>

using support::captured;
using support::gbk;
using sim::fails;
using sim::moves;

namespace {

// The length must be given, because the data contains zero bytes and a plain C string would end
// after the first byte. Both eight-byte groups go out in one 16-byte write.
const std::string frames("\xA0\x00\x00\x04\x1B\x00\xAF\x10"
                         "\xA0\x00\x00\x00\x0F\x00\xAF\x00", 16);

std::string line(const char* utf8) { return gbk(utf8) + "\n"; }

// The lines of a run that reached the sends; `sends` holds 'o' for an
// accepted send and 'x' for a failed one.
std::string run_text(const std::string& sends, int errors)
{
    // This first line is printed before the port is configured. Tests that expect messages after
    // it cut it off by its length and put their own text in between.
    std::string s = line("485设备打开成功.") + line("==============485测试开始==============");
    for (char c : sends)
        s += line(c == 'o' ? "RS485发送成功...." : "RS485发送失败...");
    s += line("==============485测试完毕==============");
    s += gbk("测试总计:错误次数" + std::to_string(errors) + "\n");
    // The closing success line appears only when no send failed; with errors the text ends at the
    // total.
    if (errors == 0)
        s += line("!!!485测试全部成功!!!");
    return s;
}

// Puts a simulated serial port on the board before each test. The simulation owns the device and
// port only points to it, so a test that resets the simulation has to install the port again and
// reassign the pointer.
class rs485 : public board_test {
protected:
    void SetUp() override
    {
        board_test::SetUp();
        port = &sim::install_serial();
    }
    sim::serial_device* port = nullptr;
};

TEST_F(rs485, five_sends_two_seconds_apart)
{
    auto o = captured(rs485_test);
    EXPECT_EQ(o.out, run_text("ooooo", 0));
    EXPECT_EQ(o.err, "");

    ASSERT_EQ(port->writes.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(port->writes[i].bytes, frames);
        // Send i happens at i times two seconds: 0, 2, 4, 6 and 8 s. The clock ends at 10 s
        // because a pause follows the fifth send too.
        EXPECT_EQ(port->writes[i].time_us, i * 2000000);
    }
    EXPECT_EQ(sim::clock().now_us(), 10000000u);
    EXPECT_EQ(sim::clock().sleeps(), std::vector<std::uint64_t>(5, 2000000));

    // The transceiver is switched to transmit once and left there.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].code, 0x4004680Eu);
    EXPECT_EQ(requests()[0].pin, 38u);
    EXPECT_EQ(requests()[0].value, 1u);
    // The single request does two jobs: it makes pin 38 an output and drives it to 1.
    EXPECT_EQ(model().dir(38), tovio_model::direction::output);
    EXPECT_EQ(model().driven_level(38), 1u);
    EXPECT_EQ(port->opens, 1);
    EXPECT_EQ(port->closes, 1);
}

TEST_F(rs485, port_set_to_9600_8n1_raw_in_this_order)
{
    captured(rs485_test);
    // The number after tcflush is its queue argument: on Linux 2 discards input and output, 0 only
    // input. The speed step flushes on both sides of its change, the framing step once before it.
    const std::vector<std::string> calls = {
        "tcgetattr", "tcflush 2", "tcsetattr", "tcflush 2", // speed
        "tcgetattr", "tcflush 0", "tcsetattr",              // framing
        "write 16", "write 16", "write 16", "write 16", "write 16",
    };
    EXPECT_EQ(port->calls, calls);
    ASSERT_EQ(port->applied.size(), 2u);
    for (const auto& a : port->applied)
        EXPECT_EQ(a.action, TCSANOW);

    // This is the state after both steps, so the speed set by the first must have survived the
    // second, which reads the settings back before changing them.
    const termios& t = port->state;
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (INPCK | INLCR | IGNCR | ICRNL | IXON | IXOFF), 0u);
    // VTIME counts tenths of a second, so 50 with VMIN at 0 lets a read wait up to five seconds
    // and then return with nothing.
    EXPECT_EQ(t.c_cc[VTIME], 50);
    EXPECT_EQ(t.c_cc[VMIN], 0);
}

TEST_F(rs485, parity_set_clears_only_its_flags_whatever_the_arguments)
{
    // Each flag the function has to clear is set here together with neighbours it has to leave
    // alone, such as HUPCL, ISTRIP, ONLCR and IEXTEN. A version that overwrote a whole flag word
    // would lose the neighbours.
    termios dirty = port->state;
    dirty.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | HUPCL;
    dirty.c_iflag = INPCK | INLCR | IGNCR | ICRNL | IXON | IXOFF | IGNBRK | ISTRIP;
    dirty.c_oflag = OPOST | ONLCR;
    dirty.c_lflag = ICANON | ECHO | ECHOE | ISIG | ECHOK | IEXTEN;
    dirty.c_cc[VTIME] = 3;
    dirty.c_cc[VMIN] = 9;
    // The second row asks for 7 data bits, 2 stop bits and even parity, and must end in the same
    // settings as the first.
    const int args[][3] = {{8, 1, 'n'}, {7, 2, 'e'}};
    for (const auto& a : args) {
        // Dirtied again for each row; otherwise the second would start from settings the first had
        // already changed and would prove nothing.
        port->state = dirty;
        int fd = os::open("/dev/ttyS1", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(tty_parity_set(fd, a[0], a[1], a[2]), 0);
        os::close(fd);
        const termios& t = port->state;
        // The size field goes from CS7 to CS8, and PARENB and CSTOPB are cleared. PARODD stays,
        // which has no effect while parity is off.
        EXPECT_EQ(t.c_cflag, tcflag_t(CS8 | PARODD | CREAD | CLOCAL | HUPCL));
        EXPECT_EQ(t.c_iflag, tcflag_t(IGNBRK | ISTRIP));
        EXPECT_EQ(t.c_oflag, tcflag_t(ONLCR));
        EXPECT_EQ(t.c_lflag, tcflag_t(ECHOK | IEXTEN));
        EXPECT_EQ(t.c_cc[VTIME], 50);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&dirty));
    }
}

TEST_F(rs485, an_ignored_tcsetattr_failure_still_returns_0)
{
    // Two failures are queued because each of the two setters calls tcsetattr once.
    sim::plan().queue("tcsetattr /dev/ttyS1", {sim::fails(EIO), sim::fails(EIO)});
    int fd = os::open("/dev/ttyS1", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tty_speed_set(fd, B9600), 0);
    EXPECT_EQ(tty_parity_set(fd, 8, 1, 'n'), 0);
    os::close(fd);
}

// The results are handed to the writes in order, one for each write. When a list is shorter than
// the five sends, the remaining writes succeed as usual.
struct send_case {
    const char* what;
    std::vector<sim::outcome> results;
    std::string sends;
    int errors;
    std::uint64_t elapsed_us; // two seconds after each accepted send only
};

// Only a write of all 16 bytes counts as accepted. In the second row the third send moves 15, so
// it is the one error, and the four accepted sends take 4 times 2 s, or 8000000 microseconds.
const send_case send_cases[] = {
    {"every send failing", {fails(EIO), fails(EIO), fails(EIO), fails(EIO), fails(EIO)}, "xxxxx", 5, 0},
    {"a short write counts as failed", {moves(16), moves(16), moves(15)}, "ooxoo", 1, 8000000},
    {"nothing accepted", {moves(0), moves(16), moves(0)}, "xoxoo", 2, 6000000},
    {"a timed-out port", {fails(EAGAIN), moves(16), moves(16), moves(16), fails(EAGAIN)}, "xooox", 2, 6000000},
};

TEST_F(rs485, failed_sends_are_counted_and_not_paused)
{
    for (const send_case& c : send_cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a fresh simulation, because elapsed_us is compared with the absolute
        // clock. The pin map and the port have to be set up again after the reset, and port has to
        // point to the new device.
        sim::reset();
        fill_pin_map();
        port = &sim::install_serial();
        sim::plan().queue("write /dev/ttyS1", c.results);
        auto o = captured(rs485_test);
        EXPECT_EQ(o.out, run_text(c.sends, c.errors));
        EXPECT_EQ(sim::clock().now_us(), c.elapsed_us);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(rs485, no_port_prints_one_line_and_opens_nothing_else)
{
    sim::current().remove_node("/dev/ttyS1");
    auto o = captured(rs485_test);
    EXPECT_EQ(o.out, line("RS485设备不存在"));
    // A failed open is listed as well, so this single entry shows that the control device was not
    // tried.
    EXPECT_EQ(sim::current().opens(), std::vector<std::string>{"/dev/ttyS1"});
}

TEST_F(rs485, no_control_device_closes_the_port)
{
    sim::current().remove_node("/dev/tovio");
    auto o = captured(rs485_test);
    EXPECT_EQ(o.out, line("485设备打开成功.") +
                         "<T1> ERR:open /dev/tovio failure!, info :No such file or directory\n");
    // The serial port is already open when the control device turns out to be missing, so this
    // error path has to close it before returning, without sending anything.
    EXPECT_EQ(port->closes, 1);
    EXPECT_TRUE(port->writes.empty());
}

TEST_F(rs485, unreadable_settings_report_both_steps_and_send_anyway)
{
    // Fails each tcgetattr on the port, in the run below and in the direct calls at the end.
    sim::plan().every("tcgetattr /dev/ttyS1", sim::fails(EIO));
    const termios before = port->state;
    auto o = captured(rs485_test);
    // The error lines come after the opening line and before the rest of a normal run, hence the
    // cut by the size of that first line.
    EXPECT_EQ(o.out, line("485设备打开成功.") +
                         "tcgetattr Input/output error\n"
                         "<T1> ERR:rs485_test:tty_speed_set error\n"
                         "tcgetattr Input/output error\n"
                         "<T1> ERR:rs485_test:tty_parity_set error\n" +
                         run_text("ooooo", 0).substr(line("485设备打开成功.").size()));
    // With no settings to start from, neither step may apply anything, so the port keeps exactly
    // the state it had before.
    EXPECT_TRUE(port->applied.empty());
    EXPECT_EQ(std::memcmp(&port->state, &before, sizeof before), 0);
    EXPECT_EQ(port->writes.size(), 5u);

    int fd = os::open("/dev/ttyS1", O_RDWR);
    // Direct calls show the return values, which differ between the two functions: -10 and -1. The
    // capture keeps their error text out of the test's own output.
    captured([&] {
        EXPECT_EQ(tty_speed_set(fd, B9600), -10);
        EXPECT_EQ(tty_parity_set(fd, 8, 1, 'n'), -1);
    });
    os::close(fd);
}

TEST_F(rs485, direction_failure_is_reported_and_the_test_goes_on)
{
    // A failed direction request prints one line between the opening line and the test header, and
    // all five sends still follow.
    model().fail_pin(38);
    auto o = captured(rs485_test);
    const std::string opened = line("485设备打开成功.");
    EXPECT_EQ(o.out, opened + "<T1> ERR:Setting rs485 gpio[38] value[1] failure!\n" +
                         run_text("ooooo", 0).substr(opened.size()));
}

TEST_F(rs485, set_dir_drives_1_for_any_non_zero_value)
{
    int fd = os::open("/dev/tovio", O_RDWR);
    // Each pair is the value passed in and the value the request must carry: 5 becomes 1, 0 stays
    // 0.
    const unsigned values[][2] = {{5, 1}, {1, 1}, {0, 0}};
    for (const auto& v : values) {
        // Clears the log so that each pass sees only its own request.
        model().clear_log();
        EXPECT_EQ(captured([&] { rs485_set_dir(fd, 38, v[0]); }).out, "");
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0].value, v[1]);
    }
    model().fail_pin(40, 3);
    // The message repeats the pin and value that were asked for, here with 0.
    EXPECT_EQ(captured([&] { rs485_set_dir(fd, 40, 0); }).out,
              "<T1> ERR:Setting rs485 gpio[40] value[0] failure!\n");
    os::close(fd);
}

} // namespace
