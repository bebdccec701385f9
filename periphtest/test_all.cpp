#include "handlers.hpp"

// Key 0: each step reports for itself, and the next runs whatever it found.
void test_all()
{
    alarm_test_one_pair();
    rs485_test();
    rtc_test();
    sd_card_test();
}
