// The menu's handlers (texts.def names them in its rows), one family per
// source file.
#pragma once

void test_all();
void alarm_test_one_pair();
void alarm_test_two_pairs();
void rs485_test();
void rtc_test();
void ircut_bullet_both();
void ircut_bullet_left();
void ircut_bullet_right();
void ircut_dome_both();
void ircut_dome_left();
void ircut_dome_right();
void front_reset_test();
void restore_default_test();
void sd_card_test();
void show_device_info();
