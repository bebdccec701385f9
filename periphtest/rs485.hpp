// The RS-485 port: serial settings and the transceiver's direction line.
#pragma once

#include <termios.h>

inline constexpr const char* rs485_path = "/dev/ttyS1";

// 0, or -10 when the port's settings cannot be read.
int tty_speed_set(int fd, speed_t speed);
// Raw 8N1 whatever the arguments; 0, or -1 when the settings cannot be read.
int tty_parity_set(int fd, int data_bits, int stop_bits, int parity);
// Makes pin an output driving 1 (value non-zero) or 0 on the control device.
void rs485_set_dir(int fd, unsigned pin, unsigned value);
