/*
 * Builds requests in a caller's buffer and hands them to cmd_exchange. The length is worked out
 * before or while the body is written, and the header goes in last because it carries the total.
 * Requests made of texts are refused whole when too long, whereas the argv form keeps the strings
 * that fit.
 */
#include "request.hpp"

#include <cstdio>
#include <cstring>

namespace {

int refuse_oversize(std::size_t size)
{
    std::printf("request too long: %zu bytes, the limit is %zu; nothing sent\n", size,
                request_capacity);
    return -1;
}

} // namespace

void put_header(std::uint8_t* at, const cmd_header& h)
{
    put_be32(at + cmd_header::total_len_at, h.total_len);
    put_be32(at + cmd_header::command_at, h.command);
    put_be32(at + cmd_header::param_at, h.param);
}

int cmd_pack_plain(std::uint32_t code, std::span<std::uint8_t> buf)
{
    return cmd_pack_strings(code, 0, {}, buf);
}

std::size_t cmd_strings_size(std::span<const arg_text> args)
{
    std::size_t n = cmd_header::size;
    for (const auto& a : args)
        n += cmd_arg::length_size + a.size();
    return n;
}

int cmd_pack_strings(std::uint32_t code, std::uint32_t param, std::span<const arg_text> args,
                     std::span<std::uint8_t> buf)
{
    // The texts "ab" and "xyz" make 12 + (4 + 2) + (4 + 3) = 25 bytes. Everything below writes
    // without further checks, so this sum must match what the loop writes.
    const std::size_t total = cmd_strings_size(args);
    if (total > buf.size())
        return -1;
    std::uint8_t* p = buf.data() + cmd_header::size;
    for (const auto& a : args) {
        put_be32(p + cmd_arg::length_at, static_cast<std::uint32_t>(cmd_arg::length_size + a.size()));
        p += cmd_arg::text_at;
        for (std::string_view s : a.piece) {
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (!s.empty())
                std::memcpy(p, s.data(), s.size());
            p += s.size();
        }
    }
    put_header(buf.data(), {static_cast<std::uint32_t>(total), code, param});
    return static_cast<int>(total);
}

int cmd_pack_argv(std::uint32_t code, int count, const char* const* vector, std::uint8_t* buffer,
                  int capacity)
{
    if (!buffer || !vector || capacity < static_cast<int>(cmd_header::size))
        return -1;
    std::size_t length = cmd_header::size;
    if (count > 0 && vector[0]) {
        // Stops at the first string that does not fit, even if a later one would. With capacity 20
        // and 12 bytes used, 7 characters and their zero byte fill the buffer exactly, while 8
        // give 20 >= 20 and end the loop.
        for (int i = 0; i < count && vector[i]; ++i) {
            const std::size_t n = std::strlen(vector[i]);
            // room for the zero byte too: the strings never pass the buffer
            if (length + n >= static_cast<std::size_t>(capacity))
                break;
            std::memcpy(buffer + length, vector[i], n + 1);
            length += n + 1;
        }
    }
    // The param word holds count as it was passed in; how much was really packed shows only in
    // total_len.
    put_header(buffer, {static_cast<std::uint32_t>(length), code, static_cast<std::uint32_t>(count)});
    return static_cast<int>(length);
}

int send_request(cmd_buffers& b, std::uint32_t code, std::uint32_t param,
                 std::span<const arg_text> args)
{
    const int len = cmd_pack_strings(code, param, args, b.request);
    if (len < 0)
        return refuse_oversize(cmd_strings_size(args));
    return cmd_exchange(b, static_cast<std::size_t>(len));
}

int send_argv(cmd_buffers& b, std::uint32_t code, int argc, const char* const* argv)
{
    // With a fixed buffer of request_capacity bytes, a null argv is the only thing that could make
    // this -1, so argv must not be null: the result is cast to an unsigned length unchecked.
    const int len = cmd_pack_argv(code, argc, argv, b.request, static_cast<int>(request_capacity));
    return cmd_exchange(b, static_cast<std::size_t>(len));
}
