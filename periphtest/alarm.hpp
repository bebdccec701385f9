// The two alarm routines behind keys 1 and 2, on an open control device.
#pragma once

// 0 once the five cycles have run, whatever their outcome; -1 when a
// direction request failed.
int alarm_loopback_test(int fd, unsigned in_pin, unsigned out_pin, unsigned pair);

// 0 once the pulses have been written (or the retries given up); -1 when a
// direction request failed.
int alarm_pulse_test(int fd, unsigned in_pin, unsigned out_pin, unsigned pair);

// A failing control device must not keep the pulse test printing without
// pause: every failed read or write is followed by this pause, and after
// this many failures the test ends with its failure summary.
inline constexpr unsigned pulse_retry_pause_us = 1000000;
inline constexpr int pulse_max_failures = 10;
