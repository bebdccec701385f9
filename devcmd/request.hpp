// The wire layout of a request and the one framer that writes it: a
// cmd_header, then zero or more cmd_arg blocks (gdbcfg: zero-terminated
// strings instead), every word big-endian, nothing aligned.
#pragma once

#include "exchange.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct cmd_header {
    std::uint32_t total_len;  // the whole request, this header included
    std::uint32_t command;
    std::uint32_t param;
    static constexpr std::size_t total_len_at = 0, command_at = 4, param_at = 8, size = 12;
};

// A block's length word counts itself: 4 + the text's n bytes.
struct cmd_arg {
    static constexpr std::size_t length_at = 0, text_at = 4, length_size = 4;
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

void put_header(std::uint8_t* at, const cmd_header& h);

// The text of one cmd_arg, written from up to three pieces with nothing
// between them (WriteSensor joins its arguments with ':').
struct arg_text {
    std::string_view piece[3];
    constexpr arg_text() = default;
    constexpr arg_text(std::string_view a) : piece{a} {}
    constexpr arg_text(const char* a) : piece{std::string_view(a)} {}
    constexpr arg_text(std::string_view a, std::string_view b, std::string_view c) : piece{a, b, c} {}
    std::size_t size() const { return piece[0].size() + piece[1].size() + piece[2].size(); }
};

// Writes {12, code, 0}; returns 12.
int cmd_pack_plain(std::uint32_t code, std::span<std::uint8_t> buf);

// Length of the request cmd_pack_strings would build (no bound applied).
std::size_t cmd_strings_size(std::span<const arg_text> args);

// The framer: header and one cmd_arg per text. Returns total_len, or -1
// (nothing written) when the request would not fit in buf.
int cmd_pack_strings(std::uint32_t code, std::uint32_t param, std::span<const arg_text> args,
                     std::span<std::uint8_t> buf);

// gdbcfg: header then argv strings, each zero-terminated, as many as fit.
int cmd_pack_argv(std::uint32_t code, int count, const char* const* vector, std::uint8_t* buffer,
                  int capacity);

// Frame the request in b's request buffer and exchange it. A request that
// would pass the buffer is refused before any connection: its line, -1.
int send_request(cmd_buffers& b, std::uint32_t code, std::uint32_t param,
                 std::span<const arg_text> args = {});
int send_argv(cmd_buffers& b, std::uint32_t code, int argc, const char* const* argv);
