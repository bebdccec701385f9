// In-process: the packers, the number reading and the small rules.

#include "capture.hpp"
#include "commands.hpp"
#include "request.hpp"
#include "rules.hpp"
#include "structured.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Copies the first n bytes out so that a mismatch prints both sides whole; n must not pass the end
// of the array.
bytes head(const std::uint8_t* p, int n) { return bytes(p, p + n); }

TEST(packers, plain_and_strings)
{
    std::uint8_t buf[request_capacity];
    // The 0xAA filling shows up a byte the packer leaves unwritten, the four zero bytes of param
    // included.
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(cmd_pack_plain(12, buf), 12);
    EXPECT_EQ(head(buf, 12), (bytes{0, 0, 0, 12, 0, 0, 0, 12, 0, 0, 0, 0}));

    const arg_text args[] = {"ab", "xyz", ""};
    std::memset(buf, 0xAA, sizeof buf);
    // 29 is the 12-byte header plus 6, 7 and 4: a length word counts its own four bytes, so the
    // empty text still takes a block of 4. The comparison runs one byte further, to a 0xAA that
    // must survive.
    ASSERT_EQ(cmd_pack_strings(49, 4, args, buf), 29);
    EXPECT_EQ(head(buf, 30), (bytes{0, 0, 0, 29, 0, 0, 0, 49, 0, 0, 0, 4, 0, 0, 0, 6, 'a', 'b',
                                    0, 0, 0, 7, 'x', 'y', 'z', 0, 0, 0, 4, 0xAA}));
    // words above 255 and above 65535 keep all their bytes
    const arg_text one[] = {"q"};
    ASSERT_EQ(cmd_pack_strings(0x01020304, 0xA0B0C0D0, one, buf), 17);
    EXPECT_EQ(head(buf, 12), (bytes{0, 0, 0, 17, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
}

TEST(packers, a_text_of_pieces_is_one_block)
{
    std::uint8_t buf[request_capacity];
    // The pieces of 4, 1 and 4 characters share one length word, 13, and the total is 12 + 13 =
    // 25.
    const arg_text joined[] = {arg_text("0x10", ":", "0xff")};
    ASSERT_EQ(cmd_pack_strings(101, 1, joined, buf), 25);
    EXPECT_EQ(head(buf, 25), (bytes{0, 0, 0, 25, 0, 0, 0, 101, 0, 0, 0, 1, 0, 0, 0, 13,
                                    '0', 'x', '1', '0', ':', '0', 'x', 'f', 'f'}));
}

TEST(packers, strings_never_pass_the_buffer)
{
    // The 8 bytes past the capacity are a guard zone: a write beyond the span would change them.
    std::uint8_t buf[request_capacity + 8];
    std::memset(buf, 0xAA, sizeof buf);
    // 12 + 4 + 496 is exactly 512; one more character makes 513.
    const std::string a(496, 'a'), b(497, 'b');
    const arg_text fit[] = {std::string_view(a)}, over[] = {std::string_view(b)};
    EXPECT_EQ(cmd_pack_strings(1, 2, fit, std::span(buf, request_capacity)), 512);
    EXPECT_EQ(buf[511], 'a');
    EXPECT_EQ(buf[512], 0xAA);

    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(cmd_pack_strings(1, 2, over, std::span(buf, request_capacity)), -1);
    // The size is still counted in full for a request that does not fit.
    EXPECT_EQ(cmd_strings_size(over), 513u);
    for (std::uint8_t c : buf)
        ASSERT_EQ(c, 0xAA) << "a refused request writes nothing";
}

TEST(packers, argv)
{
    std::uint8_t buf[request_capacity];
    const char* ab[] = {"gdbcfg", "a", "b", nullptr};
    const char* gap[] = {"gdbcfg", nullptr, "b"};
    const char* none[] = {nullptr};
    EXPECT_EQ(cmd_pack_argv(1001, 3, ab, nullptr, 512), -1);
    EXPECT_EQ(cmd_pack_argv(1001, 3, nullptr, buf, 512), -1);
    EXPECT_EQ(cmd_pack_argv(1001, 3, ab, buf, 11), -1);

    // These words end in a zero and have no length word: 12 + 7 + 2 + 2 = 23.
    EXPECT_EQ(cmd_pack_argv(1001, 3, ab, buf, 512), 23);
    EXPECT_EQ(head(buf, 23), (bytes{0, 0, 0, 23, 0, 0, 3, 0xE9, 0, 0, 0, 3, 'g', 'd', 'b', 'c', 'f', 'g', 0,
                                    'a', 0, 'b', 0}));
    EXPECT_EQ(cmd_pack_argv(7, 0, ab, buf, 512), 12);
    EXPECT_EQ(head(buf, 12), (bytes{0, 0, 0, 12, 0, 0, 0, 7, 0, 0, 0, 0}));
    EXPECT_EQ(cmd_pack_argv(7, 2, none, buf, 512), 12);
    EXPECT_EQ(head(buf, 12), (bytes{0, 0, 0, 12, 0, 0, 0, 7, 0, 0, 0, 2}));
    // an absent string ends the vector; param still counts every word
    EXPECT_EQ(cmd_pack_argv(7, 3, gap, buf, 512), 19);
    // The 19 bytes are the header and "gdbcfg" with its zero; the "b" behind the gap is left out.
    EXPECT_EQ(buf[11], 3);
    // capacity 12: even the name does not fit
    EXPECT_EQ(cmd_pack_argv(7, 3, ab, buf, 12), 12);
    // the name fills up to one byte short of the capacity, its zero the last
    EXPECT_EQ(cmd_pack_argv(7, 3, ab, buf, 19), 19);
    // With 18 the name lacks one byte and is dropped whole, not cut; the result is the bare
    // header, not -1.
    EXPECT_EQ(cmd_pack_argv(7, 3, ab, buf, 18), 12);
}

TEST(rules, display_bits)
{
    // The first three characters are read as binary digits and anything but '1' counts as 0: "1x"
    // gives 2, while "0001" stops before its 1 and gives 0.
    const struct { const char* value; std::uint32_t bits; } cases[] = {
        {"111", 7}, {"1", 1}, {"10", 2}, {"100", 4}, {"011", 3}, {"1111", 7}, {"0001", 0},
        {"", 0}, {"x1", 1}, {"1x", 2}, {"2", 0}, {"11", 3}, {"101", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_display_bits(c.value), c.bits) << c.value;
}

TEST(rules, check_ipv6_arg)
{
    const std::string a37(37, 'a');
    const struct { const char* text; bool ok; } cases[] = {
        {nullptr, false}, {"", false}, {"abc/64", false}, {"a:b/64", false}, {"a:b:", true},
        {"::", true}, {"2000:1:2:3:4:5:6:7/64", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_ipv6_arg(c.text), c.ok) << (c.text ? c.text : "(absent)");
    EXPECT_TRUE(check_ipv6_arg((a37 + "::").c_str()));        // second ':' is the 39th character
    EXPECT_FALSE(check_ipv6_arg((a37 + "a::").c_str()));      // ... the 40th
    EXPECT_FALSE(check_ipv6_arg((a37 + "a:x:").c_str()));
}

TEST(rules, decimal_reading)
{
    // Leading white space is skipped, one sign is taken, the first non-digit ends the number, and
    // values beyond int32 stop at its limits instead of wrapping.
    const struct { const char* text; std::int32_t value; } cases[] = {
        {"8000", 8000}, {"08000", 8000}, {"  42", 42}, {"\t\n\v\f\r 7", 7}, {"-7", -7}, {"+5", 5},
        {"12abc", 12}, {"abc", 0}, {"", 0}, {"-", 0}, {"+-1", 0}, {"- 1", 0}, {"1 2", 1},
        {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN}, {"99999999999999999999999", INT32_MAX},
        {"-99999999999999999999999", INT32_MIN}, {"0x10", 0}, {"-0", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(rules, argument_rules_in_table_order)
{
    // a refusal and its status; nullopt where the arguments pass
    EXPECT_EQ(check_arguments(rules::port, 1, "65535"), std::nullopt);
    // The result is the exit status, so a wrong count for packet_len gives 0 while a value out of
    // range gives -1.
    devcmd_test::capture_stdout([] {
        EXPECT_EQ(check_arguments(rules::port, 1, "65536"), -1);
        EXPECT_EQ(check_arguments(rules::packet_len, 2, "1000"), 0);
        EXPECT_EQ(check_arguments(rules::update, 0, nullptr), -1);
        EXPECT_EQ(check_arguments(rules::mode, 1, "-254"), std::nullopt);  // low 8 bits: 2
        EXPECT_EQ(check_arguments(rules::mode, 1, "2147483647"), -1);      // low 8 bits: 255
        EXPECT_EQ(check_arguments(rules::mode, 1, "130"), -1);             // low 8 bits: 130
        EXPECT_EQ(check_arguments(rules::mode, 1, "-126"), -1);            // low 8 bits: 130
    });
}

TEST(selection, rows)
{
    // A row's name also matches longer words that begin with it, so this loop fails if a row such
    // as printPart catches the name of printPartFile.
    for (const command& row : command_table)
        EXPECT_EQ(find_command(row.name), &row) << row.name;
    EXPECT_EQ(find_command("printPartFileX")->code, 3u);
    EXPECT_EQ(find_command("printPartX")->code, 2u);
    // Eight characters, "InquireF", are enough for this row; "Inquire" is one short.
    EXPECT_EQ(find_command("InquireFoo")->name, "InquireFanSwitch");
    EXPECT_EQ(find_command("Inquire"), nullptr);
    EXPECT_EQ(find_command("./getIp"), nullptr);
    EXPECT_EQ(find_command(""), nullptr);
    EXPECT_EQ(find_command("getip"), nullptr);
}

} // namespace
