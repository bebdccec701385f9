// devcmd run for real, under its names, against the stand-in server.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace {

// Differs from an empty byte vector: it stands for a server that received no request at all.
const std::optional<bytes> no_request;
const std::string ok = "ok\n";
// The refusal for four arguments; the 5 in it counts the command name as well.
const std::string too_many = usage + "dm365 argc is 5-----<App-TALMIRE>\n";

// One run of devcmd and what must come of it. Only stdout is compared through out; tests that care
// about stderr look at it themselves. A status of 255 is an exit with -1, of which the system
// keeps the low 8 bits.
struct exchange_case {
    std::vector<std::string> argv;
    std::optional<bytes> request;  // nullopt: nothing may reach the server
    std::optional<std::string> out;  // nullopt: not compared
    int status;
};

// Runs one case against a server of its own: start it, wait until it is ready, run devcmd, then
// collect what the server received. The default server answers "ok", which devcmd prints with a
// newline, hence the constant ok.
void check(const exchange_case& c, const std::vector<std::string>& server = {"-r", "ok"})
{
    std::string line;
    for (const auto& a : c.argv)
        line += a + " ";
    // Names the command line in a failure message, since many cases share the same few
    // expectations below.
    SCOPED_TRACE(line);
    stand_in srv(server);
    // Has to come before the run, or devcmd could meet a refused connection. A failure here leaves
    // only this function, so the caller goes on with its next case.
    ASSERT_TRUE(srv.ready());
    const run_result r = run_devcmd(c.argv);
    const std::optional<bytes> got = srv.finish();
    EXPECT_EQ(got, c.request);
    if (c.out) {
        EXPECT_EQ(r.out, *c.out);
    }
    EXPECT_EQ(r.status, c.status);
}

void check_all(const std::vector<exchange_case>& cases)
{
    for (const auto& c : cases)
        check(c);
}

// A request without arguments is the header alone: total length 12, the code, and param 0.
bytes plain(std::uint32_t code) { return header(12, code, 0); }
// The param is passed in because it is not the number of blocks: most commands send their argc, 2
// for one argument, while ReadSensor, WriteSensor and outputOpen send 1.
bytes one(std::uint32_t code, std::uint32_t param, const std::string& a)
{
    return strings_request(code, param, {a});
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const auto& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The bare characters, with no terminating zero; callers that need a zero add it.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The parentheses choose the count-and-value constructor; braces would ask for a list of two
// elements.
bytes fill(std::uint8_t v, std::size_t n) { return bytes(n, v); }

// A 32-byte record in one cmd_arg behind {48, code, 1}.
bytes record_request(std::uint32_t code, const bytes& rec)
{
    // Both lengths are constants, 36 = 4 + 32 and 48 = 12 + 36, so rec must be exactly 32 bytes
    // long.
    return cat({header(48, code, 1), be32(36), rec});
}

// The setDebug record: 4 + 4 + 16 + 1 + 6 + 1 = 32 bytes. The term byte is 0 once -m was given and
// 1 otherwise. In options -d sets 1, -m sets 2 and -l sets 4, so all three give 7, while -h makes
// it 255 whatever else is given.
bytes debug_parm(bytes level, bytes display, bytes module, std::uint8_t term, std::uint8_t options)
{
    return cat({level, display, module, {term}, fill(1, 6), {options}});
}

// Fields that no option has set keep 1 in each byte, so an unset level travels as 01 01 01 01 and
// not as 0, which is a valid level.
const bytes fill4 = fill(1, 4);
const bytes fill16 = fill(1, 16);

// Cuts at 16 characters and pads shorter names with zeros. A name of 16 fills the field without a
// zero of its own; the term byte behind it is then the 0 that ends it.
bytes module_field(const std::string& m)
{
    bytes b = text(m.substr(0, 16));
    b.resize(16, 0);
    return b;
}

// The motionTest record: 31 bytes of command text, cut or padded with zeros, then the options
// byte, 32 in all.
bytes motion_cmd(const std::string& c, std::uint8_t options)
{
    bytes b = text(c.substr(0, 31));
    b.resize(31, 0);
    b.push_back(options);
    return b;
}

TEST(exchange, wire_examples_byte_exact)
{
    // The first three requests are spelled out as bytes instead of built by the helpers above, so
    // a mistake in the helpers cannot cancel out here. In the setPort one 0x14 is 12 + 4 + 4, and
    // its param 2 counts the command name.
    check_all({
        {{"getIp"}, bytes{0, 0, 0, 0x0C, 0, 0, 0, 0x0C, 0, 0, 0, 0}, ok, 0},
        {{"setPort", "8000"}, bytes{0, 0, 0, 0x14, 0, 0, 0, 0x0F, 0, 0, 0, 2, 0, 0, 0, 8, 0x38, 0x30, 0x30, 0x30}, ok, 0},
        {{"camCmd", "ab", "xyz"},
         bytes{0, 0, 0, 0x19, 0, 0, 0, 0x31, 0, 0, 0, 3, 0, 0, 0, 6, 0x61, 0x62, 0, 0, 0, 7, 0x78, 0x79, 0x7A}, ok, 0},
        // the text travels, not the number
        {{"setPort", "08000"}, one(15, 2, "08000"), ok, 0},
    });
}

TEST(exchange, replies)
{
    // The server's command line and the stdout it must lead to; the request is the same getIp in
    // each case.
    struct reply_case {
        std::vector<std::string> server;
        std::string out;
    };
    // Rebuilds the text the server sends for "-x 10000". The numbered lines make a lost or
    // repeated piece of the reply visible in the comparison.
    std::string long_reply;
    for (unsigned i = 0; long_reply.size() < 10000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "line %05u of a long reply\n", i);
        long_reply += line;
    }
    long_reply.resize(10000);
    // devcmd adds one newline after the reply, even after an empty one or one that already ends in
    // a newline. The doubled backslashes leave the escapes for the server to decode, as a program
    // argument cannot hold a zero byte. In the chunk case 3 + 1 + 4092 is exactly 4096, so "ghi"
    // starts the next chunk and is printed again.
    const reply_case cases[] = {
        {{"-r", ""}, "\n"},
        {{"-r", "first;second;third", "-k", "3"}, "first;second;third\n"},
        {{"-x", "10000"}, long_reply + "\n"},
        {{"-x", "10000", "-k", "4", "-t", "5"}, long_reply + "\n"},
        {{"-r", "hello\\0world"}, "hello\n"},
        // the first 4096 bytes are one chunk: its zero byte hides only its own rest
        {{"-r", "abc\\0" + repeat('p', 4092) + "ghi"}, "abcghi\n"},
        {{"-r", "\\x01\\xfe\\r\\n"}, "\x01\xfe\r\n\n"},
    };
    for (const auto& c : cases) {
        // The second word is the reply text or its length; 40 characters of it keep the trace
        // short for the 4 KB case.
        SCOPED_TRACE(c.server.at(1).substr(0, 40));
        check({{"getIp"}, plain(12), c.out, 0}, c.server);
    }
}

TEST(exchange, replies_from_a_table)
{
    // cmdserver -T: the reply by the request's command code, else the default
    const std::string dir = ::testing::TempDir();
    // The process id in the name keeps two runs of the tests at the same time from sharing one
    // table.
    const std::string table = dir + "/replies-" + std::to_string(::getpid());
    FILE* f = std::fopen(table.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("# getIp, getRtpLen\n12 192.168.1.10:255.255.255.0\n31 1400\ndefault done\n", f);
    // Closing flushes the text to disk; the server processes started below could otherwise find an
    // empty file.
    std::fclose(f);
    check({{"getIp"}, plain(12), "192.168.1.10:255.255.255.0\n", 0}, {"-T", table});
    check({{"getRtpLen"}, plain(31), "1400\n", 0}, {"-T", table});
    check({{"setPort", "8000"}, one(15, 2, "8000"), "done\n", 0}, {"-T", table});
    // Reached even when a check above fails, because its assertions return from check() and not
    // from this test.
    std::remove(table.c_str());
}

// A status of 0 also says that the run did not end by a signal: a run killed by SIGPIPE would show
// -1, as in the output pipe test below.
TEST(exchange, server_gone_before_the_request)
{
    // the write meets a closed peer and the receive fails: still the newline and 0
    check({{"setPort", "8000"}, no_request, "\n", 0}, {"-c"});
}

TEST(exchange, nothing_listening)
{
    // what was printed before the connect stays before its failure line
    const std::string refused = "connect failre errno=111";
    const struct {
        std::vector<std::string> argv;
        std::string out;
    } cases[] = {
        {{"getIp"}, refused},
        {{"dm365", "x"}, "dm365 ------<ve_info-qm>\n" + refused},
        {{"motionTest", "-c", "X"},
         "\r\nve_info and the getopt result is c.\r\nthe motion_testpara_buf is X.\r\n " + refused},
        {{"setDebug", "-l", "9"}, "level is out range!!! level is 0~7\n" + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const run_result r = run_devcmd(c.argv);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(exchange, closed_standard_descriptors_never_reach_the_peer)
{
    // A descriptor closed at the start must not become the socket: the
    // reply would be written back into the connection.
    const std::vector<int> closed[] = {{0}, {1}, {2}, {0, 1, 2}};
    // The system gives a new socket the lowest free number. With descriptor 1 closed at the start
    // that would be stdout itself, and with all three closed the socket would become stdin.
    for (const auto& fds : closed) {
        SCOPED_TRACE(testing::PrintToString(fds));
        stand_in srv({"-r", "reply text"});
        ASSERT_TRUE(srv.ready());
        run_options o;
        o.closed = fds;
        const run_result r = run_devcmd({"getIp"}, stdout_kind::capture, nullptr, o);
        EXPECT_EQ(srv.finish(), plain(12));
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        // With descriptor 1 closed there is nothing to capture, so the output must be empty while
        // the request still arrives whole.
        const bool out_closed = std::find(fds.begin(), fds.end(), 1) != fds.end();
        EXPECT_EQ(r.out, out_closed ? "" : "reply text\n");
    }
}

TEST(exchange, reader_gone_from_the_output_pipe)
{
    // getIp | head -c 10: like any Unix filter, devcmd ends by SIGPIPE once
    // its reader has gone; where SIGPIPE is ignored, the failed writes end
    // the printing and the run ends with 0 as after any exchange.
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        // 100000 bytes are far more than one 4096-byte chunk, so the run meets the broken pipe
        // with most of the reply still to come.
        stand_in srv({"-x", "100000"});
        ASSERT_TRUE(srv.ready());
        int p[2];
        // The read end is closed right after this, before devcmd starts, so its first write to the
        // pipe already fails. Close-on-exec keeps other programs from inheriting an end and
        // holding the pipe open.
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::close(p[0]);
        run_options o;
        o.stdout_fd = p[1];
        // Both settings are made explicitly because an ignored signal stays ignored across exec: a
        // test run started with SIGPIPE ignored would otherwise spoil the default case.
        o.in_child = [ignored] {
            std::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
            return 0;
        };
        const run_result r = run_devcmd({"getIp"}, stdout_kind::capture, nullptr, o);
        ::close(p[1]);
        EXPECT_EQ(srv.finish(), plain(12));
        EXPECT_EQ(r.signal, ignored ? 0 : SIGPIPE);
        // A run ended by a signal has no exit status, and run_result shows -1 for it.
        EXPECT_EQ(r.status, ignored ? 0 : -1);
    }
}

TEST(exchange, decoder_agrees_with_packers)
{
    // Here the server's own decoding of the request is compared, not the raw bytes. In both halves
    // decoded() is read after finish(), once the request is complete.
    stand_in srv;
    ASSERT_TRUE(srv.ready());
    run_devcmd({"setDebug", "-l", "2", "-m", "rtsp", "-d", "111"});
    ASSERT_TRUE(srv.finish());
    const std::string& d = srv.decoded();
    EXPECT_NE(d.find("total_len 48\n  command   38\n  param     1\n"), std::string::npos) << d;
    EXPECT_NE(d.find("level      2  [00 00 00 02]"), std::string::npos) << d;
    EXPECT_NE(d.find("display    7  [00 00 00 07]"), std::string::npos) << d;
    // 7 is 4 for -l, 2 for -m and 1 for -d; the display value above is also 7, but from the digits
    // "111".
    EXPECT_NE(d.find("options    7"), std::string::npos) << d;
    EXPECT_EQ(d.find("MISMATCH"), std::string::npos) << d;

    stand_in srv2;
    ASSERT_TRUE(srv2.ready());
    run_devcmd({"camCmd", "ab", "xyz"});
    ASSERT_TRUE(srv2.finish());
    // Blocks are numbered from 0 and located by their offset in the whole request: the second
    // begins at 12 + 6 = 18, and its length 7 is 4 + 3.
    EXPECT_NE(srv2.decoded().find("cmd_arg 1 at 18: length 7\n    text \"xyz\""), std::string::npos)
        << srv2.decoded();
}

TEST(selection, by_argv0)
{
    // The name is compared as it was typed, so a path in front of it finds no row. The message and
    // the usage go to stdout, and the status is still 0.
    const std::string input_error = "Input error argv[0]=./getIp.\n" + usage;
    // Longer names reach the row whose name they begin with: "setPortable" runs setPort, with its
    // port check. A plain command such as printPart drops its arguments and sends param 0, while
    // printPartFile without an argument sends and prints nothing.
    check_all({
        {{"getIpX"}, plain(12), ok, 0},
        {{"InquireFoo"}, plain(83), ok, 0},
        {{"InquireF"}, plain(83), ok, 0},
        {{"Inquire"}, no_request, "Input error argv[0]=Inquire.\n" + usage, 0},
        {{"./getIp"}, no_request, input_error, 0},
        {{"printPart", "a", "b"}, plain(2), ok, 0},
        {{"printPartFile", "x"}, one(3, 2, "x"), ok, 0},
        {{"printPartFile"}, no_request, "", 0},
        {{"setPortable", "8000"}, one(15, 2, "8000"), ok, 0},
    });
}

TEST(strings_path, counts_and_no_check)
{
    // These commands take one to three arguments and send argc as param, so three arguments give
    // 4. Without an argument they end silently, with a fourth they print the usage, and both exit
    // with 0. The dm365 line comes before these counts are looked at, so it appears in each
    // outcome.
    check_all({
        {{"setGateway", "a", "b", "c", "d"}, no_request, too_many, 0},
        {{"setIp", "a", "b", "c", "d"}, no_request, too_many, 0},
        {{"setGateway", "a", "b", "c"}, strings_request(14, 4, {"a", "b", "c"}), ok, 0},
        {{"LaserWideOffset", "1", "2"}, strings_request(79, 3, {"1", "2"}), ok, 0},
        {{"setGateway"}, no_request, "", 0},
        {{"dm365"}, no_request, "dm365 ------<ve_info-qm>\n", 0},
        {{"dm365", "x"}, one(21, 2, "x"), "dm365 ------<ve_info-qm>\n" + ok, 0},
        {{"dm365", "1", "2", "3", "4"}, no_request, "dm365 ------<ve_info-qm>\n" + too_many, 0},
    });
}

TEST(strings_path, one_to_three_rules)
{
    const std::string port = "port number should between [2000,65535]\n";
    const std::string mtu = "mtu number should between [100,1500]\n";
    // Only the first argument is checked: "8000 1000" passes and "1000 8000" does not. Numbers are
    // read leniently but the text is sent untouched, so " +8000xyz" counts as 8000 and travels as
    // typed. The setIp rule does not insist on ':' as the separator. For setV6ip a missing '/'
    // gives the usage alone, while a text that has '/' but fails the colon rule gets the format
    // line first.
    check_all({
        {{"setIp", "192.168.1.10:255.255.255.0"}, one(13, 2, "192.168.1.10:255.255.255.0"), ok, 0},
        {{"setIp", "192.168.1.10:255.255.255"}, no_request, usage, 255},
        {{"setIp", "192.168.1.10:255.255.255.0.1"}, no_request, usage, 255},
        {{"setIp", "1.2.3.4:5.6.7."}, no_request, usage, 255},
        {{"setIp", "192.168.100.100:255.255.255.255"}, one(13, 2, "192.168.100.100:255.255.255.255"), ok, 0},
        {{"setIp", "192.168.100.100:255.255.255.2550"}, no_request, usage, 255},
        {{"setIp", "1.2.3.4-5.6.7.8", "x"}, strings_request(13, 3, {"1.2.3.4-5.6.7.8", "x"}), ok, 0},
        {{"setIp"}, no_request, usage, 255},
        {{"setRoute", "1.2.3.4:5.6.7"}, no_request, usage, 255},
        {{"setRoute", "1.2.3.4:5.6.7.8"}, one(16, 2, "1.2.3.4:5.6.7.8"), ok, 0},
        {{"setPort", "65535"}, one(15, 2, "65535"), ok, 0},
        {{"setPort", "2000"}, one(15, 2, "2000"), ok, 0},
        {{"setPort", "65536"}, no_request, port, 255},
        {{"setPort", "1999"}, no_request, port, 255},
        {{"setPort", "-8000"}, no_request, port, 255},
        {{"setPort", " +8000xyz"}, one(15, 2, " +8000xyz"), ok, 0},
        {{"setPort", "99999999999999"}, no_request, port, 255},
        {{"setPort"}, no_request, usage, 255},
        {{"setPort", "8000", "1000"}, strings_request(15, 3, {"8000", "1000"}), ok, 0},
        {{"setPort", "1000", "8000"}, no_request, port, 255},
        {{"setMtu", "100"}, one(25, 2, "100"), ok, 0},
        {{"setMtu", "1500"}, one(25, 2, "1500"), ok, 0},
        {{"setMtu", "99"}, no_request, mtu, 255},
        {{"setMtu", "1501"}, no_request, mtu, 255},
        {{"setMtu"}, no_request, usage, 255},
        {{"setRectFrame", "1"}, one(59, 2, "1"), ok, 0},
        {{"setRectFrame", "2"}, no_request, "rectangle frame enable: 1---yes; 0---no! Please try again.\n", 255},
        {{"setRectFrame"}, no_request, usage, 255},
        {{"setItsMode", "0"}, one(70, 2, "0"), ok, 0},
        {{"setItsMode", "-1"}, no_request,
         "restart its lib after changing scene: 1---yes; 0---no! Please try again.\n", 255},
        {{"setV6ip", "2000:1:2:3:4:5:6:7/64"}, one(47, 2, "2000:1:2:3:4:5:6:7/64"), ok, 0},
        {{"setV6ip", "2000::1"}, no_request, usage, 255},
        {{"setV6ip", "abc/64"}, no_request, "ip format is error\n" + usage, 255},
        {{"setV6ip", repeat('a', 37) + "::/64"}, one(47, 2, repeat('a', 37) + "::/64"), ok, 0},
        {{"setV6ip", repeat('a', 38) + "::/64"}, no_request, "ip format is error\n" + usage, 255},
        {{"setV6ip"}, no_request, usage, 255},
    });
}

TEST(strings_path, exactly_one_rules)
{
    // Shared by setRtpLen and setPsLen, which have the same range; setSubRtpLen has its own range
    // and its own text.
    const std::string rtp = " ps packet length or main stream rtp packet length should between [500,16000];\n";
    const std::string mode = "Set mode error.param:(0-2).\n";
    const std::string update = "updateCamera usage:\n"
                               "updateCamera APP : use this cmd to update APP in camera.\n"
                               "updateCamera FPGA : use this cmd to update FPGA in camera.\n"
                               "CAUTION: place update file in /kyb0,eg:/kyb0/RB5KN6204_APP.bin.\n";
    const std::string sdk = "enableSdkPort usage:\n"
                            "enableSdkPort on : use this cmd to enable sdk server.\n"
                            "enableSdkPort off : use this cmd to disable sdk server.\n"
                            "CAUTION: please reboot the device after use this command.\n";
    // A wrong number of arguments gives the usage and 0 for most of these, but updateCamera and
    // enableSdkPort print their own help and give 255. Text without digits reads as 0, which
    // passes for setAgingMode and fails the 500 of setPsLen. The two mode commands judge the low 8
    // bits: 256 counts as 0 and 258 as 2, yet the full text is sent; 255 and -1 both count as 255
    // and are refused. updateCamera accepts any single word.
    check_all({
        {{"setRtcpStatus", "x"}, one(57, 2, "x"), ok, 0},
        {{"setRtcpStatus"}, no_request, usage, 0},
        {{"setRtcpStatus", "x", "y"}, no_request, usage, 0},
        {{"setRtpLen", "500"}, one(30, 2, "500"), ok, 0},
        {{"setRtpLen", "16000"}, one(30, 2, "16000"), ok, 0},
        {{"setRtpLen", "499"}, no_request, rtp, 255},
        {{"setRtpLen", "16001"}, no_request, rtp, 255},
        {{"setRtpLen"}, no_request, usage, 0},
        {{"setRtpLen", "1000", "1000"}, no_request, usage, 0},
        {{"setPsLen", "1000"}, one(36, 2, "1000"), ok, 0},
        {{"setPsLen", "x"}, no_request, rtp, 255},
        {{"setSubRtpLen", "250"}, one(32, 2, "250"), ok, 0},
        {{"setSubRtpLen", "4001"}, no_request, "sub stream rtp packet length should between [250,4000].\n", 255},
        {{"setPacketType", "ps"}, one(34, 2, "ps"), ok, 0},
        {{"setPacketType", "rtp"}, one(34, 2, "rtp"), ok, 0},
        {{"setPacketType", "psx"}, no_request, "packet type error! only 'ps' and 'rtp' can be used.\n", 255},
        {{"mcu_learn", "0"}, one(41, 2, "0"), ok, 0},
        {{"mcu_learn", "8"}, one(41, 2, "8"), ok, 0},
        {{"mcu_learn", "9"}, no_request, "TOOLCMD_MCU_START_LEARN set wireless_numb error.\n", 255},
        {{"mcu_learn", "-1"}, no_request, "TOOLCMD_MCU_START_LEARN set wireless_numb error.\n", 255},
        {{"setAgingMode", "abc"}, one(43, 2, "abc"), ok, 0},
        {{"setAgingMode", "-1"}, no_request, "Set aging_mode error(>=0).\n", 255},
        {{"setAgingTime", "10"}, one(45, 2, "10"), ok, 0},
        {{"setAgingTime", "9"}, no_request, "Set aging_time error(min 10).\n", 255},
        {{"setLowDelayMode", "stop"}, one(60, 2, "stop"), ok, 0},
        {{"setLowDelayMode", "Start"}, no_request,
         "low delay mode error! only 'start' and 'stop' can be used.\n", 255},
        {{"setFanMode", "256"}, one(84, 2, "256"), ok, 0},
        {{"setFanMode", "258"}, one(84, 2, "258"), ok, 0},
        {{"setFanMode", "255"}, no_request, mode, 255},
        {{"setFanMode", "-1"}, no_request, mode, 255},
        // the low 8 bits are 130 (bit 7 set): all eight of them count
        {{"setFanMode", "130"}, no_request, mode, 255},
        {{"setFanMode", "-126"}, no_request, mode, 255},
        {{"setTempCtrlMode", "2"}, one(65, 2, "2"), ok, 0},
        {{"setTempCtrlMode", "3"}, no_request, mode, 255},
        {{"setTempCtrlMode", "130"}, no_request, mode, 255},
        {{"setTempCtrlMode", "-126"}, no_request, mode, 255},
        {{"setFtpService", "start"}, one(68, 2, "start"), ok, 0},
        {{"setFtpService", "go"}, no_request, "Set ftp service error.Only 'start' and 'stop' can be used.\n", 255},
        {{"setFtpService"}, no_request, usage, 0},
        {{"updateCamera", "FPGA"}, one(53, 2, "FPGA"), ok, 0},
        {{"updateCamera", "anything"}, one(53, 2, "anything"), ok, 0},
        {{"updateCamera"}, no_request, update, 255},
        {{"updateCamera", "APP", "FPGA"}, no_request, update, 255},
        {{"enableSdkPort", "off"}, one(130, 2, "off"), ok, 0},
        {{"enableSdkPort"}, no_request, sdk, 255},
    });
}

TEST(own_rule, get_debug_and_debug_log)
{
    // Without an argument the request goes out. One argument that is an option gives the help,
    // even an unknown one like -z; one that is not an option gives the "para is error" line. Two
    // or more are refused by their number alone. None of the refusals reaches the server, and the
    // status stays 0.
    check_all({
        {{"getDebug"}, plain(39), ok, 0},
        {{"getDebug", "-h"}, no_request, "getDebug : Get debug parm.\n\te.g. getDebug\n", 0},
        {{"getDebug", "-z"}, no_request, "getDebug : Get debug parm.\n\te.g. getDebug\n", 0},
        {{"getDebug", "x"}, no_request, "para is error e.g. getDebug -h\n", 0},
        {{"getDebug", "a", "b"}, no_request, "arg is too more,eg.getDebug\n", 0},
        {{"debugLog"}, plain(40), ok, 0},
        {{"debugLog", "-h"}, no_request, "debugLog : Print all debuginfo before.\n\te.g. debugLog\n", 0},
        {{"debugLog", "x"}, no_request, "para is error e.g. debugLog -h\n", 0},
        {{"debugLog", "a", "b", "c"}, no_request, "arg is too more,eg.debugLog \n", 0},
    });
    // Run once more for stderr, where getopt reports the unknown option under the name the program
    // was called by. No server is needed, as this path never connects.
    const run_result r = run_devcmd({"getDebug", "-z"});
    EXPECT_EQ(r.err, "getDebug: invalid option -- 'z'\n");
}

TEST(local, help_task_show_check_rs232)
{
    // A server is ready in these cases too, so no_request proves that the commands do their work
    // without connecting. The output of taskShow depends on the machine and is not compared.
    // check_rs232 with an argument is the one that ends with 255.
    check_all({
        {{"help"}, no_request, usage, 0},
        {{"help", "x", "y", "z", "w"}, no_request, usage, 0},
        {{"taskShow", "x"}, no_request, std::nullopt, 0},
        {{"check_rs232", "x"}, no_request, usage, 255},
    });
}

TEST(structured, set_debug)
{
    const std::string help =
        "setDebug : Set debug parm. module name is nessary\n"
        "\te.g. setDebug -l 2 -m rtsp -d 111\n"
        "-l, --level range is 0~7:\n\t0:NON\n\t1:SYS_ERROR\n\t2:RT_ERROR\n\t3:KEY_WARN\n\t4:NORMAL_WARN\n"
        "\t5:DEBUG_NOTICE\n\t6:DEBUG_INFO\n\t7:DEBUG_ALL_KYB\n"
        "-d, --display from right to left:\n\tfirst bit'1' is show 'line';\n"
        "\tsecond bit'1' is show 'function name';\n\tthird bit'1' is show 'file name'\n";
    const std::string level_line = "level is out range!!! level is 0~7\n";
    // 20 characters, four more than the module field holds.
    const std::string m20 = "abcdefghijklmnopqrst";
    // Option mistakes do not stop the request: a bad level, an unknown option or a missing value
    // leaves its field at the filling and its bit unset, and -h prints the help and still sends. A
    // later good -l makes up for a bad one. An empty -m counts as given: 16 zeros and bit 2. Only
    // the number of words refuses a run: six after the name pass, seven do not.
    check_all({
        {{"setDebug", "-l", "2", "-m", "rtsp", "-d", "111"},
         bytes{0, 0, 0, 0x30, 0, 0, 0, 0x26, 0, 0, 0, 1, 0, 0, 0, 0x24,
               0, 0, 0, 2, 0, 0, 0, 7, 'r', 't', 's', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               0, 1, 1, 1, 1, 1, 1, 7}, ok, 0},
        {{"setDebug"}, record_request(38, cat({fill(1, 31), {0}})), ok, 0},
        {{"setDebug", "-l", "9"}, record_request(38, debug_parm(fill4, fill4, fill16, 1, 0)), level_line + ok, 0},
        {{"setDebug", "-l", "-1", "-l", "7"}, record_request(38, debug_parm(be32(7), fill4, fill16, 1, 4)),
         level_line + ok, 0},
        {{"setDebug", "-l", "0"}, record_request(38, debug_parm(be32(0), fill4, fill16, 1, 4)), ok, 0},
        {{"setDebug", "-h"}, record_request(38, debug_parm(fill4, fill4, fill16, 1, 255)), help + ok, 0},
        {{"setDebug", "-m", "rtsp", "-h"},
         record_request(38, debug_parm(fill4, fill4, module_field("rtsp"), 0, 255)), help + ok, 0},
        {{"setDebug", "-h", "-d", "1"}, record_request(38, debug_parm(fill4, be32(1), fill16, 1, 255)),
         help + ok, 0},
        {{"setDebug", "-m", m20}, record_request(38, debug_parm(fill4, fill4, text(m20.substr(0, 16)), 0, 2)), ok, 0},
        {{"setDebug", "-m", m20.substr(0, 16)},
         record_request(38, debug_parm(fill4, fill4, text(m20.substr(0, 16)), 0, 2)), ok, 0},
        {{"setDebug", "-m", ""}, record_request(38, debug_parm(fill4, fill4, fill(0, 16), 0, 2)), ok, 0},
        // a repeated -d: the last one counts
        {{"setDebug", "-d", "100", "-d", "1"}, record_request(38, debug_parm(fill4, be32(1), fill16, 1, 1)), ok, 0},
        {{"setDebug", "-x"}, record_request(38, debug_parm(fill4, fill4, fill16, 1, 0)), ok, 0},
        {{"setDebug", "-l"}, record_request(38, debug_parm(fill4, fill4, fill16, 1, 0)), ok, 0},
        {{"setDebug", "-l", "1", "-m", "a", "-d", "1"},
         record_request(38, debug_parm(be32(1), be32(1), module_field("a"), 0, 7)), ok, 0},
        {{"setDebug", "-l", "1", "-m", "a", "-d", "1", "-h"}, no_request,
         "arg is too more,eg.setDebug -l 2 -m rtsp -d 111\n", 0},
    });
    // No server runs here, so stdout would hold the connect failure; only getopt's message on
    // stderr is looked at.
    const run_result r = run_devcmd({"setDebug", "-x"});
    EXPECT_EQ(r.err, "setDebug: invalid option -- 'x'\n");
}

TEST(structured, motion_test)
{
    // The text printed between these lines and ".\r\n " is the stored command, so a name of 40
    // characters shows up cut to 31, as it travels.
    const std::string c_lines = "\r\nve_info and the getopt result is c.\r\nthe motion_testpara_buf is ";
    const std::string help = "motionTest : test motion param,cmd is nessary\n"
                             "\te.g. motionTest -c UNI_TILT_DOWN\n"
                             "-c, --cmd range is between UNI_PTZ_CMD_BEG and UNI_PTZ_CMD_END:\n";
    const std::string c40 = repeat('C', 40);
    // The options byte is 1 after -c with a value, 0 without one and 255 after -h. As with
    // setDebug, the last two still send a record, with the filling in its text. A third word after
    // the name is refused before anything is sent.
    check_all({
        {{"motionTest", "-c", "UNI_TILT_DOWN"}, record_request(67, motion_cmd("UNI_TILT_DOWN", 1)),
         c_lines + "UNI_TILT_DOWN.\r\n " + ok, 0},
        {{"motionTest", "-c", c40}, record_request(67, motion_cmd(c40, 1)), c_lines + repeat('C', 31) + ".\r\n " + ok, 0},
        {{"motionTest"}, record_request(67, cat({fill(1, 31), {0}})), ok, 0},
        {{"motionTest", "-h"}, record_request(67, cat({fill(1, 31), {255}})), help + ok, 0},
        {{"motionTest", "-c"}, record_request(67, cat({fill(1, 31), {0}})), ok, 0},
        {{"motionTest", "-c", "A", "B"}, no_request, "arg is too more,eg.motionTest -c UNI_TILT_DOWN\n", 0},
    });
}

TEST(structured, gdbcfg_at_the_512_byte_edge)
{
    // Builds the form only gdbcfg uses: the words one after another, each closed by a zero, with
    // no length words. param is given apart from the words because it counts those that were left
    // out as well.
    auto argv_request = [](std::uint32_t param, std::initializer_list<std::string> strs) {
        bytes b;
        for (const auto& s : strs) {
            b.insert(b.end(), s.begin(), s.end());
            b.push_back(0);
        }
        return cat({header(static_cast<std::uint32_t>(12 + b.size()), 1001, param), b});
    };
    const std::string fits = repeat('f', 492);   // 12 + 7 + 493 = 512
    const std::string over = repeat('o', 493);
    // A word that does not fit is left out whole and ends the list: after the 493-character word
    // even the short "x" is missing, though 12 + 7 + 2 bytes would hold it. The run still sends
    // and exits with 0, unlike the length-prefixed commands, which refuse a long request. There is
    // no limit of three arguments here, and the name travels as typed, "gdbcfgX" included.
    check_all({
        {{"gdbcfg", "a", "b"},
         bytes{0, 0, 0, 23, 0, 0, 0x03, 0xE9, 0, 0, 0, 3, 'g', 'd', 'b', 'c', 'f', 'g', 0, 'a', 0, 'b', 0}, ok, 0},
        {{"gdbcfg"}, argv_request(1, {"gdbcfg"}), ok, 0},
        {{"gdbcfg", repeat('x', 600)}, argv_request(2, {"gdbcfg"}), ok, 0},
        {{"gdbcfg", fits}, argv_request(2, {"gdbcfg", fits}), ok, 0},
        {{"gdbcfg", fits, "x"}, argv_request(3, {"gdbcfg", fits}), ok, 0},
        {{"gdbcfg", over, "x"}, argv_request(3, {"gdbcfg"}), ok, 0},
        {{"gdbcfgX", "1", "2", "3", "4", "5"}, argv_request(6, {"gdbcfgX", "1", "2", "3", "4", "5"}), ok, 0},
    });
}

TEST(structured, sensors_zoom_dsp_status_reset_passwd)
{
    // param and the blocks need not agree. WriteSensor joins its two arguments with ':' into one
    // block and sends 1; IPZOOMDebug sends its first argument only, but param is the full argc.
    // dspStatus takes up to two arguments and falls back to the plain request with a third, while
    // resetPasswd takes three and refuses a fourth.
    check_all({
        {{"WriteSensor", "0x10", "0xff"},
         bytes{0, 0, 0, 25, 0, 0, 0, 101, 0, 0, 0, 1, 0, 0, 0, 13, '0', 'x', '1', '0', ':', '0', 'x', 'f', 'f'}, ok, 0},
        {{"WriteSensor", "a"}, no_request, usage, 0},
        {{"WriteSensor", "a", "b", "c"}, no_request, usage, 0},
        {{"ReadSensor", "0x10"}, one(100, 1, "0x10"), ok, 0},
        {{"ReadSensor"}, no_request, usage, 0},
        {{"ReadSensor", "a", "b"}, no_request, usage, 0},
        {{"IPZOOMDebug", "x", "y"}, one(204, 3, "x"), ok, 0},
        {{"IPZOOMDebug", "a", "b", "c", "d", "e"}, one(204, 6, "a"), ok, 0},
        {{"IPZOOMDebug"}, no_request, "arg is missing,eg.IPZOOMDebug [cmd]\n", 255},
        {{"dspStatus"}, plain(1), ok, 0},
        {{"dspStatus", "a"}, one(1, 2, "a"), ok, 0},
        {{"dspStatus", "a", "b"}, strings_request(1, 3, {"a", "b"}), ok, 0},
        {{"dspStatus", "a", "b", "c"}, plain(1), ok, 0},
        {{"resetPasswd"}, plain(19), ok, 0},
        {{"resetPasswd", "a"}, one(19, 2, "a"), ok, 0},
        {{"resetPasswd", "a", "b", "c"}, strings_request(19, 4, {"a", "b", "c"}), ok, 0},
        {{"resetPasswd", "a", "b", "c", "d"}, no_request, too_many, 0},
    });
}

TEST(structured, output_open)
{
    // The captured stdout is not a terminal, so asking for its name fails with errno 25, ENOTTY on
    // Linux, and nothing is sent.
    check({{"outputOpen", "x"}, no_request, "can not get ttyname errno=25\n", 255});

    stand_in srv;
    ASSERT_TRUE(srv.ready());
    std::string tty;
    // With a pseudo-terminal as stdout the run has a terminal name to send. run_devcmd stores that
    // name in tty, so the expected request can be built only after the run; the argument is
    // ignored.
    const run_result r = run_devcmd({"outputOpen", "ignored"}, stdout_kind::pty, &tty);
    ASSERT_FALSE(tty.empty());
    EXPECT_EQ(srv.finish(), one(27, 1, tty));
    // The terminal turns the newline into \r\n on its way out.
    EXPECT_EQ(r.out, "ok\r\n");
    EXPECT_EQ(r.status, 0);
}

TEST(oversize, refused_before_connecting)
{
    // n is the size the whole request would have had, header and length words included: 12 + 4 +
    // 600 = 616 for the first case.
    auto refusal = [](std::size_t n) {
        return "request too long: " + std::to_string(n) + " bytes, the limit is 512; nothing sent\n";
    };
    // With these two, 88 more characters fill the limit exactly: 12 + 204 + 204 + 92 = 512.
    const std::string a = repeat('a', 200), b = repeat('b', 200);
    // The pairs sit on both sides of the limit. For WriteSensor the ':' counts as well: 300 + 1 +
    // 195 characters and 16 bytes in front make 512. The argument rules do not catch these: the
    // setV6ip text satisfies its colon rule and is refused for its size, 605 + 16 = 621.
    check_all({
        {{"camCmd", repeat('x', 600)}, no_request, refusal(616), 255},
        {{"camCmd", a, b, repeat('c', 88)}, strings_request(49, 4, {a, b, repeat('c', 88)}), ok, 0},
        {{"camCmd", a, b, repeat('c', 89)}, no_request, refusal(513), 255},
        {{"WriteSensor", repeat('w', 300), repeat('v', 195)},
         cat({header(512, 101, 1), be32(500), text(repeat('w', 300) + ":" + repeat('v', 195))}), ok, 0},
        {{"WriteSensor", repeat('w', 300), repeat('v', 196)}, no_request, refusal(513), 255},
        {{"IPZOOMDebug", repeat('z', 496), "y"}, one(204, 3, repeat('z', 496)), ok, 0},
        {{"IPZOOMDebug", repeat('z', 497)}, no_request, refusal(513), 255},
        {{"setV6ip", "1:2:/" + repeat('6', 600)}, no_request, refusal(621), 255},
        {{"dspStatus", a, repeat('d', 400)}, no_request, refusal(620), 255},
        {{"resetPasswd", repeat('r', 1000)}, no_request, refusal(1016), 255},
    });
}

// Every name of the table, its code and its form, listed here on their own.
struct row_case {
    const char* name;
    std::uint32_t code;
    char kind;  // p plain, s strings, l local, o own rule, x own request
};
// Codes are not unique: prtHardInfo really sends 0, while the local commands carry 0 and send
// nothing. The loop in every_name_reaches_its_row uses the codes of the 'p' and 's' rows; the
// requests of the other kinds are checked in tests of their own.
const row_case all_rows[] = {
    {"prtHardInfo", 0, 'p'},
    {"dspStatus", 1, 'x'},
    {"printPartFile", 3, 's'},
    {"printPart", 2, 'p'},
    {"taskShow", 0, 'l'},
    {"semShow", 7, 'p'},
    {"msgQShow", 8, 'p'},
    {"help", 0, 'l'},
    {"getIp", 12, 'p'},
    {"setIp", 13, 's'},
    {"setGateway", 14, 's'},
    {"setPort", 15, 's'},
    {"setRoute", 16, 's'},
    {"check_rs232", 0, 'l'},
    {"getPort", 18, 'p'},
    {"resetPasswd", 19, 'x'},
    {"resetParam", 20, 'p'},
    {"dm365", 21, 's'},
    {"lockV2p", 22, 'p'},
    {"lockUser", 23, 'p'},
    {"lockDsp", 24, 'p'},
    {"getMtu", 26, 'p'},
    {"setMtu", 25, 's'},
    {"outputOpen", 27, 'x'},
    {"outputClose", 28, 'p'},
    {"ReadSensor", 100, 'x'},
    {"WriteSensor", 101, 'x'},
    {"754fwd_dpc", 201, 'p'},
    {"754fwd_dpi", 202, 'p'},
    {"InitAutoLens", 203, 'p'},
    {"getWifiStat", 29, 'p'},
    {"setRtpLen", 30, 's'},
    {"getRtpLen", 31, 'p'},
    {"setSubRtpLen", 32, 's'},
    {"getSubRtpLen", 33, 'p'},
    {"setPacketType", 34, 's'},
    {"setPsLen", 36, 's'},
    {"getPsLen", 37, 'p'},
    {"getPacketType", 35, 'p'},
    {"setDebug", 38, 'x'},
    {"motionTest", 67, 'x'},
    {"getDebug", 39, 'o'},
    {"debugLog", 40, 'o'},
    {"mcu_learn", 41, 's'},
    {"mcu_debug", 42, 'p'},
    {"setAgingMode", 43, 's'},
    {"getAgingMode", 44, 'p'},
    {"setAgingTime", 45, 's'},
    {"getAgingTime", 46, 'p'},
    {"setV6ip", 47, 's'},
    {"getRawdata", 48, 'p'},
    {"camCmd", 49, 's'},
    {"setIrcmd", 50, 's'},
    {"getIrstate", 51, 'p'},
    {"getMcuInfo", 52, 'p'},
    {"updateCamera", 53, 's'},
    {"getCamVer", 54, 'p'},
    {"dayICR", 55, 'p'},
    {"nightICR", 56, 'p'},
    {"setRtcpStatus", 57, 's'},
    {"getRtcpStatus", 58, 'p'},
    {"setRectFrame", 59, 's'},
    {"getISP", 102, 's'},
    {"setISP", 103, 's'},
    {"setD2N", 104, 's'},
    {"setN2D", 105, 's'},
    {"irisputOpen", 62, 'p'},
    {"irisputClose", 63, 'p'},
    {"setLowDelayMode", 60, 's'},
    {"getLowDelayMode", 61, 'p'},
    {"IPZOOMDebug", 204, 'x'},
    {"getLensCurve", 205, 's'},
    {"getLux", 64, 'p'},
    {"setTempCtrlMode", 65, 's'},
    {"getTempCtrlMode", 66, 'p'},
    {"setFanMode", 84, 's'},
    {"getFanMode", 85, 'p'},
    {"setFtpService", 68, 's'},
    {"getMotion", 69, 'p'},
    {"gdbcfg", 1001, 'x'},
    {"setItsMode", 70, 's'},
    {"InquireFanSwitch", 83, 'p'},
    {"StartLaser", 71, 'p'},
    {"CloseLaser", 72, 'p'},
    {"LaserMotReset", 73, 'p'},
    {"EnlargeCur", 74, 'p'},
    {"ReduceCur", 75, 'p'},
    {"SetCur", 76, 's'},
    {"LaserMotDirect", 77, 's'},
    {"LaserTeleOffset", 78, 's'},
    {"LaserWideOffset", 79, 's'},
    {"InqSwitch", 80, 'p'},
    {"enableSdkPort", 130, 's'},
    {"InqCurrent", 81, 'p'},
    {"InqCurMotDirect", 82, 'p'},
    {"agingTest", 206, 'p'},
};

TEST(names, every_name_is_a_link_beside_the_program)
{
    // Checked before the loop over the rows. Together with the equal number of links, it means
    // that a link without a row here cannot go unnoticed.
    ASSERT_EQ(std::size(all_rows), 96u);
    std::size_t links = 0;
    // is_symlink() looks at the entry itself and does not follow it, so the devcmd program in the
    // same directory is not counted.
    for (const auto& e : std::filesystem::directory_iterator(DEVCMD_DIR))
        links += e.is_symlink();
    EXPECT_EQ(links, 96u);
    for (const auto& row : all_rows) {
        const std::string path = std::string(DEVCMD_DIR) + "/" + row.name;
        std::error_code ec;
        // With the error code passed in, a missing link gives an empty path and a failed
        // comparison under its name, not an exception that ends the test. The target must be the
        // bare name "devcmd", relative to the directory.
        EXPECT_EQ(std::filesystem::read_symlink(path, ec), "devcmd") << row.name;
    }
}

TEST(names, every_name_reaches_its_row)
{
    // an argument each rule lets through
    const std::map<std::string, std::string> valid = {
        {"setIp", "1.2.3.4:5.6.7.8"}, {"setRoute", "1.2.3.4:5.6.7.8"}, {"setPort", "8000"},
        {"setMtu", "1500"}, {"setRectFrame", "1"}, {"setItsMode", "0"},
        {"setV6ip", "2000:1:2:3:4:5:6:7/64"}, {"setRtpLen", "1000"}, {"setPsLen", "1000"},
        {"setSubRtpLen", "300"}, {"setPacketType", "ps"}, {"mcu_learn", "3"}, {"setAgingMode", "5"},
        {"setAgingTime", "10"}, {"setLowDelayMode", "start"}, {"setTempCtrlMode", "1"},
        {"setFanMode", "2"}, {"setFtpService", "stop"},
    };
    // Sends a real request for each 'p' and 's' row. The extra argument to the plain commands must
    // leave no trace in the request.
    for (const auto& row : all_rows) {
        if (row.kind == 'p') {
            check({{row.name, "ignored"}, plain(row.code), ok, 0});
        } else if (row.kind == 's') {
            const auto v = valid.find(row.name);
            // Commands that have no entry in the map accept any text. The output is not compared
            // below, because dm365 prints a line of its own before the reply.
            const std::string arg = v == valid.end() ? "x" : v->second;
            // one argument: param 2, setFtpService's fixed value included
            check({{row.name, arg}, one(row.code, 2, arg), std::nullopt, 0});
        }
    }
}

} // namespace

// The tests need a main of their own because the network namespace has to be entered before the
// first server starts; the child processes then inherit it.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    // Without the private network the run stops with 1 instead of continuing: a real service on
    // the machine could answer the requests, and the case where nothing listens would no longer be
    // certain.
    if (!enter_private_network(why)) {
        std::fprintf(stderr, "devcmd process tests need a private network namespace: %s\n", why.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
