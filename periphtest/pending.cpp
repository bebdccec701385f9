// Tests not written yet: each prints nothing, so the menu is complete.
#include "tests.hpp"

void rs485_test() {}
void rtc_test() {}
void sd_card_test() {}
