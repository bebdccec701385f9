// The exchange with the command server: the run's two buffers, one
// connection to 127.0.0.1:7001, the reply copied to descriptor 1.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t request_capacity = 512;
inline constexpr std::size_t reply_capacity = 4096;
inline constexpr std::uint16_t server_port = 7001;

struct cmd_buffers {
    std::uint8_t request[request_capacity];
    std::uint8_t reply[reply_capacity];
};

// Sends the first length bytes of the request in one write and copies the
// reply to stdout. Returns the exit status: 0 whatever happened.
int cmd_exchange(cmd_buffers& b, std::size_t length);

// The reply loop of cmd_exchange on a connected socket: every chunk up to its
// first zero byte, then one newline, written to descriptor 1.
void cmd_print_reply(int sock, cmd_buffers& b);
