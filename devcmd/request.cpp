#include "request.hpp"

#include <cstdio>
#include <cstring>

namespace {

void put_header(std::uint8_t* p, std::uint32_t total, std::uint32_t code, std::uint32_t param)
{
    p = put_be32(p, total);
    p = put_be32(p, code);
    put_be32(p, param);
}

} // namespace

int cmd_pack_plain(std::span<std::uint8_t> buf, std::uint32_t code)
{
    put_header(buf.data(), cmd_header_size, code, 0);
    return static_cast<int>(cmd_header_size);
}

std::size_t cmd_strings_size(std::span<const std::string_view> strings)
{
    std::size_t n = cmd_header_size;
    for (auto s : strings)
        n += 4 + s.size();
    return n;
}

int cmd_pack_strings(std::span<std::uint8_t> buf, std::uint32_t code, std::uint32_t param,
                     std::span<const std::string_view> strings)
{
    const std::size_t total = cmd_strings_size(strings);
    if (total > buf.size())
        return -1;
    std::uint8_t* p = buf.data() + cmd_header_size;
    for (auto s : strings) {
        p = put_be32(p, static_cast<std::uint32_t>(4 + s.size()));
        if (!s.empty())
            std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    put_header(buf.data(), static_cast<std::uint32_t>(total), code, param);
    return static_cast<int>(total);
}

int cmd_pack_argv(std::uint32_t code, int count, const char* const* vector, std::uint8_t* buffer,
                  int capacity)
{
    if (!buffer || !vector || capacity < static_cast<int>(cmd_header_size))
        return -1;
    std::size_t length = cmd_header_size;
    if (count > 0 && vector[0]) {
        for (int i = 0; i < count && vector[i]; ++i) {
            const std::size_t n = std::strlen(vector[i]);
            // room for the zero byte too: the strings never pass the buffer
            if (length + n >= static_cast<std::size_t>(capacity))
                break;
            std::memcpy(buffer + length, vector[i], n + 1);
            length += n + 1;
        }
    }
    put_header(buffer, static_cast<std::uint32_t>(length), code, static_cast<std::uint32_t>(count));
    return static_cast<int>(length);
}

int refuse_oversize(std::size_t size)
{
    std::printf("request too long: %zu bytes, the limit is %zu; nothing sent\n", size,
                request_capacity);
    return -1;
}
