#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// One request to the command server: a cmd_header {total_len, command, param}
// followed by cmd_arg blocks {length = 4 + n, text}, all words big-endian.
inline constexpr std::size_t request_capacity = 512;
inline constexpr std::size_t reply_capacity = 4096;
inline constexpr std::size_t cmd_header_size = 12;
inline constexpr std::uint16_t server_port = 7001;

struct cmd_buffers {
    std::uint8_t request[request_capacity];
    std::uint8_t reply[reply_capacity];
};

// Wire words are written byte by byte: blocks after the first are not aligned.
inline std::uint8_t* put_be32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
    return p + 4;
}

// Writes {12, code, 0}; returns 12.
int cmd_pack_plain(std::span<std::uint8_t> buf, std::uint32_t code);

// Length of the request cmd_pack_strings would build (no bound applied).
std::size_t cmd_strings_size(std::span<const std::string_view> strings);

// Header and one cmd_arg per string. Returns total_len, or -1 (nothing
// written) when the request would not fit in buf.
int cmd_pack_strings(std::span<std::uint8_t> buf, std::uint32_t code, std::uint32_t param,
                     std::span<const std::string_view> strings);

// gdbcfg: header then argv strings, each zero-terminated, as many as fit.
int cmd_pack_argv(std::uint32_t code, int count, const char* const* vector, std::uint8_t* buffer,
                  int capacity);

// Refusal of a request that would pass the request buffer; returns -1.
int refuse_oversize(std::size_t size);

// Sends the first length bytes of the request to 127.0.0.1:7001 and copies
// the reply to stdout. Returns the exit status: 0 whatever happened.
int cmd_exchange(cmd_buffers& b, std::size_t length);

// The reply loop of cmd_exchange on a connected socket: every chunk up to its
// first zero byte, then one newline, written to descriptor 1.
void cmd_print_reply(int sock, cmd_buffers& b);
