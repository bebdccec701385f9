// Scenario files on the control device's model, as the CUSE daemon loads them.
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace {

// The codes follow _IOC: direction 31-30, size 29-16 (always 4), type 0x68.
TEST(tovio_requests, codes_agree_with_their_records)
{
    for (const auto& r : tovio_model::requests) {
        SCOPED_TRACE(std::string(r.name));
        EXPECT_EQ((r.code >> 8) & 0xff, 0x68u);
        EXPECT_EQ((r.code >> 16) & 0x3fff, 4u);
        // Direction 2 means data flows back to the caller, so such a request needs an output size
        // and the others must have none.
        const unsigned dir = r.code >> 30;
        if (dir == 2)
            EXPECT_GT(r.out, 0u);
        else
            EXPECT_EQ(r.out, 0u);
        // A request that sends data but has no input record passes its number in place of the
        // pointer.
        EXPECT_EQ(r.by_value, dir == 1 && r.in == 0);
    }
    EXPECT_EQ(tovio_model::find_request(0x4004680F), nullptr);
}

// Puts the text into a temporary file for as long as the object lives, because load_scenario takes
// a path.
class scenario_file {
public:
    explicit scenario_file(const char* text)
    {
        char tmpl[] = "/tmp/tovio_scenario_XXXXXX";
        const int fd = mkstemp(tmpl);
        // Taken after mkstemp, which writes the final name into the template.
        path = tmpl;
        if (fd >= 0) {
            (void)!write(fd, text, std::strlen(text));
            close(fd);
        }
    }
    ~scenario_file() { std::remove(path.c_str()); }
    std::string path;
};

// Sends a pin record and returns its value word afterwards. For a read that is the pin's level;
// the request's own result is only seen by a caller that passes r.
std::uint32_t gpio(tovio_model::scenario_board& m, std::uint32_t code, std::uint32_t pin, std::uint32_t value, int* r = nullptr)
{
    std::uint32_t g[2] = {pin, value};
    const int res = m.handle(code, g, sizeof g);
    if (r)
        *r = res;
    return g[1];
}

TEST(scenario, drives_boot_parms_wiring_and_faults)
{
    scenario_file f("board_id 0x21005  # high 0x0002, low 0x1005\n"
                    "boot_byte 94 12\n"
                    "wire 30 28 inverted\n"
                    "stuck 29 1\n"
                    "invert 32\n"
                    "script 36 0 1\n"
                    "level 36 1\n"
                    "fail 0x40046831 1\n"
                    "fail_pin 83 -5\n");
    std::string err;
    auto m = tovio_model::load_scenario(f.path, err);
    ASSERT_TRUE(m) << err;

    unsigned char boot[256];
    ASSERT_EQ(m->handle(0x80046801, boot, sizeof boot), 0);
    EXPECT_EQ(boot[28] | boot[29] << 8, 0x0002);
    EXPECT_EQ(boot[100] | boot[101] << 8, 0x1005);
    EXPECT_EQ(boot[94], 12);
    // One byte less than the 256 of the boot parameters is refused.
    EXPECT_EQ(m->handle(0x80046801, boot, 255), -EINVAL);

    gpio(*m, 0x4004680E, 30, 0);
    // The 7 is filler that no level can equal, so a 1 must have been written by the model. Output
    // 30 is low, and the inverted wire makes 28 high.
    EXPECT_EQ(gpio(*m, 0x8004680B, 28, 7), 1u);
    gpio(*m, 0x4004680C, 30, 1);
    EXPECT_EQ(gpio(*m, 0x8004680B, 28, 7), 0u);
    EXPECT_EQ(gpio(*m, 0x8004680B, 29, 0), 1u);

    gpio(*m, 0x4004680E, 32, 1);
    // Driven high but read back low, because of the invert line.
    EXPECT_EQ(gpio(*m, 0x8004680B, 32, 7), 0u);
    gpio(*m, 0x4004680C, 32, 0);
    EXPECT_EQ(gpio(*m, 0x8004680B, 32, 7), 1u);

    // The first two reads use up the script 0 1; the third falls back to the level line.
    EXPECT_EQ(gpio(*m, 0x8004680B, 36, 7), 0u);
    EXPECT_EQ(gpio(*m, 0x8004680B, 36, 7), 1u);
    EXPECT_EQ(gpio(*m, 0x8004680B, 36, 7), 1u);

    int r = 0;
    gpio(*m, 0x4004680C, 83, 1, &r);
    EXPECT_EQ(r, -5);
    // A positive result from the fail line is passed on unchanged, and the other by-value code is
    // not affected.
    EXPECT_EQ(m->handle_value(0x40046831, 10), 1);
    EXPECT_EQ(m->handle_value(0x40046832, 10), 0);
}

TEST(scenario, defaults_are_the_working_camera)
{
    scenario_file f("defaults\n");
    std::string err;
    auto m = tovio_model::load_scenario(f.path, err);
    ASSERT_TRUE(m) << err;
    unsigned char boot[256];
    ASSERT_EQ(m->handle(0x80046801, boot, sizeof boot), 0);
    // Joins the halves again: 0x0002 shifted up by 16 bits, with 0x1001 below it, gives 0x21001.
    EXPECT_EQ(std::uint32_t(boot[28] | boot[29] << 8) << 16 | (boot[100] | boot[101] << 8), 0x21001u);
    gpio(*m, 0x4004680E, 31, 1);
    EXPECT_EQ(gpio(*m, 0x8004680B, 29, 7), 0u);
    EXPECT_EQ(gpio(*m, 0x8004680B, 36, 7), 1u);
}

// The timed change counts from the first request, whenever that comes.
TEST(scenario, timed_line_takes_effect_after_the_first_request)
{
    // The 30 second line lies beyond the test's end, so a loader that applied timed lines at once
    // would leave 28 at 1 and fail the last check.
    scenario_file f("level 28 1\nafter 0.2 stuck 28 0\nafter 30 stuck 28 1\n");
    std::string err;
    auto m = tovio_model::load_scenario(f.path, err);
    ASSERT_TRUE(m) << err;
    // Longer than the 0.2 s of the timed line. Were time counted from loading, the next read would
    // already give 0.
    usleep(300000);
    EXPECT_EQ(gpio(*m, 0x8004680B, 28, 7), 1u);
    usleep(300000);
    EXPECT_EQ(gpio(*m, 0x8004680B, 28, 7), 0u);
}

TEST(scenario, bad_scenario_names_the_line)
{
    // Holds only the end of each message, since the file's name differs from run to run. Among the
    // cases, 256 is one past the last boot byte, a fail result of 0 would be no failure, and after
    // can't be nested.
    const struct { const char* text; const char* want; } cases[] = {
        {"board_id 0x21001\nwire 30\n", ":2: bad line"},
        {"boot_byte 256 1\n", ":1: bad line"},
        {"fail 0x40046831 one\n", ":1: bad line"},
        {"colour red\n", ":1: bad line"},
        {"fail 0x40046831 0\n", ":1: bad line"},
        {"wire 30 28 crossed\n", ":1: bad line"},
        {"script 36\n", ":1: bad line"},
        {"level 28 1\nafter x stuck 28 0\n", ":2: bad line"},
        {"after 2 stuck 28\n", ":1: bad line"},
        {"after 2 after 1 defaults\n", ":1: bad line"},
    };
    for (const auto& c : cases) {
        scenario_file f(c.text);
        std::string err;
        EXPECT_FALSE(tovio_model::load_scenario(f.path, err)) << c.text;
        EXPECT_EQ(err, f.path + c.want);
    }
    std::string err;
    // A file that can't be opened has no line to name, so the message has another form.
    EXPECT_FALSE(tovio_model::load_scenario("/nonexistent/scenario", err));
    EXPECT_EQ(err, "cannot open /nonexistent/scenario");
}

} // namespace
