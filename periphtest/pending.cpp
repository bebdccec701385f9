// Tests not written yet: each prints nothing, so the menu is complete.
#include "tests.hpp"

void test_all() {}
void alarm_test_one_pair() {}
void alarm_test_two_pairs() {}
void ircut_bullet_both() {}
void ircut_bullet_left() {}
void ircut_bullet_right() {}
void ircut_dome_both() {}
void ircut_dome_left() {}
void ircut_dome_right() {}
void front_reset_test() {}
void restore_default_test() {}
