// A fresh simulated board for every test, and the leak check at its end.
#pragma once

#include "capture.hpp"
#include "os.hpp"
#include "sim.hpp"
#include "tovio.hpp"

#include <gtest/gtest.h>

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
