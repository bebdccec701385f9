// Records and blocks at every misalignment: the SD verify pass, the boot
// parameter record and the GPIO records the board model reads and writes.
// ARMv5 has no unaligned word access (an LDR there rotates or traps) and
// qemu-user does neither, so a fault shows in the sanitizer build, where a
// load through a misaligned word pointer stops the test.
#include "board_model.hpp"
#include "sdcard.hpp"
#include "tovio.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::size_t offsets[] = {0, 1, 2, 3, 5, 7};

TEST(misaligned, sd_verify_counts_each_wrong_byte)
{
    std::vector<std::uint8_t> block_buf(sd_block + 8), ref_buf(sd_ref + 8);
    for (std::size_t ob : offsets) {
        for (std::size_t orf : {0, 1, 3, 6}) {
            SCOPED_TRACE(testing::Message() << "block +" << ob << " ref +" << orf);
            std::uint8_t* block = block_buf.data() + ob;
            std::uint8_t* ref = ref_buf.data() + orf;
            const std::uint8_t s = std::uint8_t(ob * 7 + orf);
            sd_fill_pattern(block, sd_block, s);
            sd_fill_pattern(ref, sd_ref, s);
            bool pattern = true;
            for (std::size_t i = 0; i < sd_block; ++i)
                pattern &= block[i] == std::uint8_t(s + i);
            ASSERT_TRUE(pattern);
            ASSERT_EQ(sd_count_wrong(block, ref), 0);
            // first and last byte, three in a row across a word boundary
            for (std::size_t at : {std::size_t(0), sd_block - 1, sd_ref * 5 + 2, sd_ref * 5 + 3,
                                   sd_ref * 5 + 4})
                block[at] ^= 0x10;
            EXPECT_EQ(sd_count_wrong(block, ref), 5);
        }
    }
}

TEST(misaligned, boot_parms_and_gpio_records)
{
    tovio_model::board_model m;
    m.set_board_id(0x21001);
    m.set_idle_level(40, 1);
    alignas(8) std::uint8_t store[boot_parms_size + 8];
    for (std::size_t off : offsets) {
        SCOPED_TRACE(off);
        std::memset(store, 0xEE, sizeof store);
        auto* bp = new (store + off) boot_parms{};
        ASSERT_EQ(m.handle(tovio_model::get_boot_parms, bp, 0), 0);
        EXPECT_EQ(board_id(*bp), 0x21001u);
        EXPECT_EQ(store[off + boot_parms_size], 0xEE);

        // gpio records: pin and value in the board's byte order
        const std::uint32_t set[2] = {41, 1}, get[2] = {40, 0};
        std::memcpy(store + off, set, sizeof set);
        ASSERT_EQ(m.handle(tovio_model::gpio_dir_out, store + off, 0), 0);
        EXPECT_EQ(m.driven_level(41), 1u);
        std::memcpy(store + off, get, sizeof get);
        ASSERT_EQ(m.handle(tovio_model::gpio_get, store + off, 0), 0);
        std::uint32_t back[2];
        std::memcpy(back, store + off, sizeof back);
        EXPECT_EQ(back[0], 40u);
        EXPECT_EQ(back[1], 1u);
    }
}

} // namespace
