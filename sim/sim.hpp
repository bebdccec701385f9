// The simulated camera board (tests only).  Faults: fault_plan.hpp.
// The devices a test adds: rtc.hpp, serial.hpp, sd_card.hpp.
#pragma once

#include "board.hpp"
