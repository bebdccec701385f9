// A fresh simulated board for every test, and the leak check at its end.
#pragma once

#include "capture.hpp"
#include "os.hpp"
#include "sim/sim.hpp"
#include "tovio.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

class board_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        fill_pin_map();
    }
    void TearDown() override { EXPECT_EQ(sim::current().leaks(), ""); }

    static tovio_model::board_model& model() { return sim::tovio(); }
    static const std::vector<tovio_model::event>& requests() { return sim::tovio().log(); }
};

// The source of every mount tried, failed ones too.
inline std::vector<std::string> mount_sources()
{
    std::vector<std::string> out;
    for (const std::string& line : sim::current().device_log())
        if (line.starts_with("mount "))
            out.push_back(line.substr(6, line.find(' ', 6) - 6));
    return out;
}

// Runs `run` once on a clean board to count its control-device requests, then
// once per request with that one failing (result: -errno or positive).
// `setup` prepares each fresh board; `check(n, output)` judges each run, and
// every run must leave the descriptor table empty.
template <class Setup, class Run, class Check>
void each_request_failing(Setup setup, Run run, Check check, int result = -EIO)
{
    sim::reset();
    fill_pin_map();
    setup();
    support::captured(run);
    const auto total = sim::tovio().request_count();
    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("request " + std::to_string(n) + " of " + std::to_string(total) + " fails");
        sim::reset();
        fill_pin_map();
        setup();
        sim::tovio().fail_nth(n, result);
        support::output o = support::captured(run);
        check(n, o);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}
