// The request packers at every misalignment of the buffer: the same bytes
// as at an aligned one. ARMv5 has no unaligned word access and qemu-user
// hides it, so a word store through a misaligned pointer shows in the
// sanitizer build, where it stops the test.
#include "request.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

TEST(misaligned, packers_write_the_same_bytes)
{
    const arg_text strings[] = {"a", "bcd", "", arg_text("ef", ":", "ghi")};
    const char* const argv[] = {"x", "yz", "0123456"};
    alignas(8) std::uint8_t store[request_capacity + 8];
    bytes plain, packed, vec;
    for (std::size_t off : {0, 1, 2, 3, 5, 7}) {
        SCOPED_TRACE(off);
        std::uint8_t* p = store + off;
        const std::span<std::uint8_t> buf(p, request_capacity);
        std::memset(store, 0xAA, sizeof store);
        const int n1 = cmd_pack_plain(0x01020304, buf);
        ASSERT_EQ(n1, 12);
        const bytes a(p, p + n1 + 1);
        std::memset(store, 0xAA, sizeof store);
        const int n2 = cmd_pack_strings(0x0A0B0C0D, 0xF1F2F3F4, strings, buf);
        ASSERT_EQ(n2, 12 + 4 * 4 + 1 + 3 + 0 + 6);
        const bytes b(p, p + n2 + 1);
        std::memset(store, 0xAA, sizeof store);
        const int n3 = cmd_pack_argv(0x11223344, 3, argv, p, request_capacity);
        ASSERT_GT(n3, 12);
        const bytes c(p, p + n3 + 1);
        if (off == 0) {
            EXPECT_EQ(bytes(a.begin(), a.begin() + 12),
                      (bytes{0, 0, 0, 12, 1, 2, 3, 4, 0, 0, 0, 0}));
            EXPECT_EQ(bytes(b.begin() + 12, b.begin() + 17), (bytes{0, 0, 0, 5, 'a'}));
            plain = a, packed = b, vec = c;
            continue;
        }
        EXPECT_EQ(a, plain);
        EXPECT_EQ(b, packed);
        EXPECT_EQ(c, vec);
    }
}

} // namespace
