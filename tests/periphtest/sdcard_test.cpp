// Key d: the SD card on the simulated board.
#include "board_test.hpp"
#include "sim/sd_card.hpp"
#include "sdcard.hpp"
#include "handlers.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>

using support::captured;
using support::gbk;

namespace {

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t file_size = 10 * MiB;
// The simulation's scripted calls are named by call and path, so tests join this path to "open "
// or "read " to pick out the calls to fail or shorten.
const char* const test_file = "/mnt/usbtest.dat";

// The defaults describe a run on an untouched simulated card. Its reads and writes take no
// simulated time, and equal clock readings count as one second, which gives 10 MiB in 1 s, or
// 10.00.
struct expected_run {
    std::string dev = "/dev/mmc11";
    std::string size_g = "4.00", free_g = "2.00";
    std::string write_speed = "10.00", read_speed = "10.00";
    long errors = 0;
    std::string closing_dev; // "" when it is dev
};

// Builds the whole text of a run that gets through both phases. The closing line can name another
// node than the opening one, because it shows the name that was last tried for mounting.
std::string sd_text(const expected_run& e)
{
    std::string s = "SD[" + e.dev + "]测试开始.\n";
    s += "磁盘分区大小:" + e.size_g + "(G)\n";
    s += "磁盘剩余空间:" + e.free_g + "(G)\n";
    s += "##########\n磁盘写入速度:" + e.write_speed + "(M/S)\n";
    s += "##########\n磁盘读取速度:" + e.read_speed + "(M/S)\n";
    s += "\nSD盘完成10(M)读写数据测试,错误数据" + std::to_string(e.errors) + "(8bit)\n\n";
    s += "SD[" + (e.closing_dev.empty() ? e.dev : e.closing_dev) + "]测试完毕.\n\n";
    return gbk(s);
}

// Starts each test with a card in the /dev/mmc11 slot. card points into the simulation and is
// replaced by fresh(), so anything set on the card has to be set after that call.
class sdcard : public board_test {
protected:
    void SetUp() override
    {
        board_test::SetUp();
        card = &sim::insert_card("/dev/mmc11");
    }
    sim::fat_volume* card = nullptr;

    // A fresh board and card (for tables).
    void fresh(const std::string& node = "/dev/mmc11")
    {
        sim::reset();
        card = &sim::insert_card(node);
    }
};

TEST_F(sdcard, complete_run_leaves_the_pattern_on_the_card)
{
    // The microseconds of the wall clock are expected back as the random seed.
    sim::clock().set_epoch({1800000000, 654321});
    // Only the low byte, 0x34, matters: it is the first byte of the pattern.
    sim::current().random_values = {0x7fff1234};
    card->write_us = 250000; // 2.5 s for 10 MiB
    // Ten reads of 0.2 s take 2 s, so the speed is 10 / 2 = 5.00. The writes give 10 / 2.5 = 4.00.
    card->read_us = 200000;
    auto o = captured(sd_card_test);
    expected_run e;
    e.write_speed = "4.00";
    e.read_speed = "5.00";
    EXPECT_EQ(o.out, sd_text(e));
    EXPECT_EQ(o.err, "");

    EXPECT_EQ(sim::current().seed, 654321u);
    const auto* data = card->file(test_file);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->size(), file_size);
    // Byte i must be 0x34 + i, wrapped to eight bits. The loop stops at the first wrong byte so
    // that a bad file does not produce millions of failures.
    for (std::size_t i = 0; i < file_size; ++i)
        if ((*data)[i] != std::uint8_t(0x34 + i)) {
            ADD_FAILURE() << "byte " << i;
            break;
        }
    EXPECT_EQ(mount_sources(), std::vector<std::string>{"/dev/mmc11"});
    // The old file is removed before a new one is created, and the attempt is made on a card that
    // has none.
    EXPECT_EQ(card->unlinks, std::vector<std::string>{test_file});
    EXPECT_EQ(card->umounts, 1);
    EXPECT_EQ(card->writes, 10);
    EXPECT_EQ(card->reads, 10);
    EXPECT_EQ(sim::clock().sleeps(), std::vector<std::uint64_t>{500000});
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].code, 0x80046801u);
}

TEST_F(sdcard, device_node_follows_the_board_id)
{
    struct row { std::uint32_t id; const char* dev; };
    // The whole id decides, not its last digits: 0x21001 selects mmc11, but 0x31001 and 0x1001 do
    // not. Nor is it a matter of odd and even, since 0x2100A belongs to the first group.
    const row rows[] = {
        {0x21001, "/dev/mmc11"}, {0x21003, "/dev/mmc11"}, {0x21005, "/dev/mmc11"},
        {0x21007, "/dev/mmc11"}, {0x21009, "/dev/mmc11"}, {0x2100A, "/dev/mmc11"},
        {0x2100B, "/dev/mmc11"},
        {0x21000, "/dev/mmc01"}, {0x21002, "/dev/mmc01"}, {0x21004, "/dev/mmc01"},
        {0x21006, "/dev/mmc01"}, {0x21008, "/dev/mmc01"}, {0x2100C, "/dev/mmc01"},
        {0x31001, "/dev/mmc01"}, {0x1001, "/dev/mmc01"}, {0x0, "/dev/mmc01"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        // No card is inserted after the reset, so the run stops at the line that names the chosen
        // node, which is all this test needs.
        sim::reset();
        sim::tovio().set_board_id(r.id);
        EXPECT_EQ(captured(sd_card_test).out, gbk("没有发现USB[" + std::string(r.dev) + "]\n"));
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(sdcard, failed_first_mount_retries_with_a_1_appended)
{
    struct row { std::uint32_t id; std::string dev; int failures; };
    const row rows[] = {{0x21001, "/dev/mmc11", 1}, {0x21000, "/dev/mmc01", 1},
                        {0x21001, "/dev/mmc11", 2}, {0x21000, "/dev/mmc01", 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.dev + " failing " + std::to_string(r.failures));
        fresh(r.dev);
        sim::tovio().set_board_id(r.id);
        // One queued failure hits the first mount and lets the retry succeed; two make both
        // attempts fail.
        sim::plan().queue("mount", std::vector<sim::outcome>(r.failures, sim::fails(ENXIO)));
        auto o = captured(sd_card_test);
        const std::string retried = r.dev + "1";
        EXPECT_EQ(mount_sources(), (std::vector<std::string>{r.dev, retried}));
        if (r.failures == 1) {
            expected_run e;
            e.dev = r.dev;
            // After a retry the opening line still has the original name, but the closing line has
            // the one with the 1 appended.
            e.closing_dev = retried;
            EXPECT_EQ(o.out, sd_text(e));
            EXPECT_EQ(card->umounts, 1);
        } else {
            EXPECT_EQ(o.out, gbk("SD[" + r.dev + "]测试开始.\n挂载SD盘失败\nSD[" + retried + "]测试完毕.\n\n"));
            // Nothing was mounted, so there must be no unmount, and no file may be removed from
            // whatever lies under /mnt.
            EXPECT_EQ(card->umounts, 0);
            EXPECT_TRUE(card->unlinks.empty());
        }
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(sdcard, space_figures_and_the_10_mib_floor)
{
    struct row {
        const char* what;
        long bsize;
        std::uint64_t blocks, avail;
        const char* size_g;
        const char* free_g;
        bool enough;
    };
    // The limit is inclusive: 2560 blocks of 4096 bytes are exactly 10485760 bytes and pass, 2559
    // do not. Both print as 0.01, so the printed figure cannot tell them apart. Sizes are in units
    // of 2^30 bytes, so 1000 blocks times a million gives 0.93.
    const row rows[] = {
        {"exactly 10 MiB free", 4096, 1u << 20, 2560, "4.00", "0.01", true},
        {"one block short", 4096, 1u << 20, 2559, "4.00", "0.01", false},
        {"512-byte blocks, exactly 10 MiB", 512, 1u << 21, 20480, "1.00", "0.01", true},
        {"512-byte blocks, one short", 512, 1u << 21, 20479, "1.00", "0.01", false},
        {"nothing free", 32768, 1u << 17, 0, "4.00", "0.00", false},
        {"block size not a power of two", 1000, 1000000, 1000000, "0.93", "0.93", true},
        // Products beyond 32 bits: 64 KiB blocks, and more than 2^32 blocks.
        {"64 GiB of 64 KiB blocks", 65536, 1u << 20, 1u << 20, "64.00", "64.00", true},
        {"2^32 blocks of 512 bytes", 512, 1ull << 32, 3ull << 30, "2048.00", "1536.00", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        card->bsize = r.bsize;
        card->blocks = r.blocks;
        card->avail = r.avail;
        auto o = captured(sd_card_test);
        std::string head = "SD[/dev/mmc11]测试开始.\n磁盘分区大小:" + std::string(r.size_g) +
                           "(G)\n磁盘剩余空间:" + r.free_g + "(G)\n";
        if (r.enough) {
            expected_run e;
            e.size_g = r.size_g;
            e.free_g = r.free_g;
            EXPECT_EQ(o.out, sd_text(e));
            ASSERT_NE(card->file(test_file), nullptr);
            EXPECT_EQ(card->file(test_file)->size(), file_size);
        } else {
            // Too little space is found before the file is created, so the card keeps no test
            // file, but it still has to be unmounted and the closing line printed.
            EXPECT_EQ(o.out, gbk(head + "磁盘空间不足,请释放磁盘空间,测试需要10(M)磁盘空间\n"
                                        "SD[/dev/mmc11]测试完毕.\n\n"));
            EXPECT_EQ(card->file(test_file), nullptr);
            EXPECT_EQ(card->umounts, 1);
        }
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(sdcard, a_second_run_counts_the_old_file_as_free)
{
    card->avail = 2560; // room for exactly one test file
    expected_run e;
    e.free_g = "0.01";
    EXPECT_EQ(captured(sd_card_test).out, sd_text(e));
    // The first run's file has used up all the space. The second run can only report 0.01 free
    // again if it deletes that file before it asks for the free space.
    EXPECT_EQ(card->free_blocks(), 0u);
    EXPECT_EQ(captured(sd_card_test).out, sd_text(e));
    EXPECT_EQ(card->unlinks.size(), 2u);
    EXPECT_EQ(card->file(test_file)->size(), file_size);
}

TEST_F(sdcard, failures_after_the_mount_undo_it)
{
    struct row { const char* what; std::string call; int err; const char* tail; };
    // A statfs failure comes before any size is printed, a failed create after both sizes. In each
    // case the run still unmounts and prints its closing line.
    const row rows[] = {
        {"statfs", "statfs /mnt", EIO, "获取硬盘信息失败,Input/output error\n"},
        {"create", std::string("open ") + test_file, EROFS,
         "磁盘分区大小:4.00(G)\n磁盘剩余空间:2.00(G)\n创建SD盘测试文件失败\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        sim::plan().every(r.call, sim::fails(r.err));
        auto o = captured(sd_card_test);
        EXPECT_EQ(o.out, gbk(std::string("SD[/dev/mmc11]测试开始.\n") + r.tail + "SD[/dev/mmc11]测试完毕.\n\n"));
        EXPECT_EQ(card->umounts, 1);
        EXPECT_EQ(card->file(test_file), nullptr);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(sdcard, without_the_buffer_the_rounds_still_run_and_move_no_data)
{
    // Makes the first allocation fail, the one for the data buffer.
    sim::plan().nth("alloc", 1, sim::fails(ENOMEM));
    card->write_us = 1000000; // would show in the speeds if anything were written
    // The default text fits here because the clock never moves without data, and equal readings
    // count as one second.
    EXPECT_EQ(captured(sd_card_test).out, sd_text({}));
    EXPECT_EQ(card->writes, 0);
    EXPECT_EQ(card->reads, 0);
    ASSERT_NE(card->file(test_file), nullptr);
    EXPECT_EQ(card->file(test_file)->size(), 0u);
    EXPECT_EQ(card->umounts, 1);
}

TEST_F(sdcard, speed_rule)
{
    struct row {
        const char* what;
        timeval epoch;
        std::uint64_t write_us;
        std::int64_t step_back_s; // the wall clock jumps back this far mid-write
        const char* write_speed;
    };
    // Ten writes of 0.12 s starting at .9 s end two whole seconds later at .1 s, so 2 - 0.8 = 1.2
    // s and 10 / 1.2 = 8.33. In the second row 1 s of writing and a jump back of 3 s leave the
    // clock 2 s behind its start; that counts as 2 s and gives 5.00.
    const row rows[] = {
        {"equal readings count as one second", {1800000000, 0}, 0, 0, "10.00"},
        {"a backwards step still gives a positive time", {1800000000, 0}, 100000, 3, "5.00"},
        {"microseconds borrow from the seconds", {1800000000, 900000}, 120000, 0, "8.33"},
        {"a hundredth of a second", {1800000000, 999999}, 1000, 0, "1000.00"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        auto& clock = sim::clock();
        clock.set_epoch(r.epoch);
        card->write_us = r.write_us;
        if (r.step_back_s) {
            timeval back = r.epoch;
            back.tv_sec -= r.step_back_s;
            // Fires after five of the ten writes. The callback runs later, when back has gone out
            // of scope, so it has to hold a copy.
            clock.at(5 * r.write_us, [&clock, back] { clock.set_epoch(back); });
        }
        expected_run e;
        e.write_speed = r.write_speed;
        EXPECT_EQ(captured(sd_card_test).out, sd_text(e));
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

// What the read phase must count, byte by byte, without any shortcut.
long naive_errors(const sim::fat_volume& card, const std::map<int, std::size_t>& short_reads, std::uint8_t s)
{
    const auto& d = *card.file(test_file);
    std::vector<std::uint8_t> block(MiB);
    std::size_t pos = 0;
    long wrong = 0;
    for (int round = 1; round <= 10; ++round) {
        // Bytes that a short read does not deliver stay zero and are compared as zeros.
        std::fill(block.begin(), block.end(), 0);
        std::size_t n = MiB;
        if (auto it = short_reads.find(round); it != short_reads.end())
            n = std::min(n, it->second);
        // Limits the read to what is left of the file. The inner minimum keeps the unsigned
        // subtraction from wrapping if pos were ever past the end.
        n = std::min(n, d.size() - std::min(pos, d.size()));
        for (std::size_t i = 0; i < n; ++i)
            block[i] = d[pos + i];
        // Corruption is keyed by offset in the file, so after a short read the same bad byte can
        // turn up in another round and at another place in the block.
        for (const auto& [at, mask] : card.corrupt)
            if (at >= pos && at < pos + n)
                block[at - pos] ^= mask;
        // The position advances only by what was read. If round 3 delivers 1000 bytes, round 4
        // starts 1000 bytes into the third block and its data no longer lines up with the pattern.
        pos += n;
        // The full block is checked even after a short read. The pattern restarts at s in each
        // block, which matches one continuous pattern because a MiB is a multiple of 256.
        for (std::size_t i = 0; i < MiB; ++i)
            wrong += block[i] != std::uint8_t(s + i);
    }
    return wrong;
}

TEST_F(sdcard, every_wrong_byte_counts_once)
{
    struct row {
        const char* what;
        std::map<std::uint64_t, std::uint8_t> corrupt;
        std::map<int, std::size_t> short_reads; // read n moves at most this many bytes
        long errors; // -1: as the byte-by-byte count says
    };
    // In the row that reads nothing, the block is all zeros, and the pattern itself is zero once
    // in every 256 bytes. Those bytes match, so 10485760 - 40960 = 10444800 are wrong. The first
    // rows put errors at the edges of the file and on both sides of block limits, where a count
    // made in chunks could miss or repeat one.
    const row rows[] = {
        {"a clean card", {}, {}, 0},
        {"first and last byte", {{0, 0x01}, {file_size - 1, 0x80}}, {}, 2},
        {"both sides of chunk and block edges",
         {{4095, 0xFF}, {4096, 0xFF}, {MiB - 1, 0x10}, {MiB, 0x10}, {5 * MiB + 17, 0x42}}, {}, 5},
        {"two in one chunk", {{100, 1}, {101, 2}}, {}, 2},
        {"the last read short by 1000", {}, {{10, MiB - 1000}}, -1},
        {"a short read shifts the rest", {}, {{3, 1000}}, -1},
        {"nothing read at all", {}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}},
         long(file_size - file_size / 256)},
        {"corruption and a short read", {{7, 0xFF}, {9 * MiB + 3, 0xFF}}, {{9, MiB / 2}}, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        sim::current().random_values = {0x1C9}; // s = 0xC9
        card->corrupt = r.corrupt;
        // Reads are numbered from 1, and each listed one is cut to its given size while the others
        // stay whole.
        for (const auto& [n, most] : r.short_reads)
            sim::plan().nth(std::string("read ") + test_file, std::uint64_t(n), sim::moves(most));
        auto o = captured(sd_card_test);
        const long expected = r.errors >= 0 ? r.errors : naive_errors(*card, r.short_reads, 0xC9);
        // A computed count of zero would mean the row no longer exercises anything.
        if (r.errors < 0) {
            EXPECT_GT(expected, 0);
        }
        expected_run e;
        e.errors = expected;
        EXPECT_EQ(o.out, sd_text(e));
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

// A card that fails writes: the page cache still holds the bytes, so only a
// read-back from the card (synced, then dropped) sees the loss; the write
// speed counts the sync.
TEST_F(sdcard, a_card_that_loses_writes_shows_every_lost_byte)
{
    struct row { const char* what; std::uint64_t at, len; };
    const row rows[] = {
        {"nothing lost", 0, 0},
        {"64 KiB in the fourth MiB", 3 * MiB, 64 * 1024},
        {"across a block edge, unaligned", 2 * MiB - 100, 300},
        {"the last byte", file_size - 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        sim::current().random_values = {0x1C9}; // s = 0xC9
        card->lost_at = r.at;
        card->lost_len = r.len;
        card->write_us = 100000;  // 1 s for the ten writes into the cache
        card->sync_us = 1000000;  // and 1 s to get them to the card
        auto o = captured(sd_card_test);
        // A lost byte reads back as zero, so it is not wrong where the pattern is zero too, at
        // offsets that leave 55 when divided by 256. Of 64 KiB, 65536 - 256 = 65280 count; of the
        // 300 bytes across the block edge, 299.
        long lost = 0; // the card keeps zeros there
        for (std::uint64_t i = r.at; i < r.at + r.len; ++i)
            lost += std::uint8_t(0xC9 + i) != 0;
        expected_run e;
        // Ten MiB in one second of writing plus one of syncing.
        e.write_speed = "5.00";
        e.errors = lost;
        EXPECT_EQ(o.out, sd_text(e));
        EXPECT_EQ(card->syncs, 1);
        EXPECT_EQ(sim::current().leaks(), "");

        // Keeps just the names of the calls on the test file, which drops mount, statfs and the
        // control device from the comparison.
        std::vector<std::string> file_calls;
        for (const std::string& c : sim::plan().calls())
            if (c.ends_with(test_file))
                file_calls.push_back(c.substr(0, c.find(' ')));
        std::vector<std::string> want{"unlink", "open"};
        want.insert(want.end(), 10, "write");
        // The order matters: fsync first makes the pages clean, since fadvise keeps dirty ones.
        // Without either step the reads would be served from memory and show no loss.
        want.insert(want.end(), {"fsync", "lseek", "fadvise"});
        want.insert(want.end(), 10, "read");
        EXPECT_EQ(file_calls, want);
    }
}

// The model under the test above: what a read sees, and when.
TEST_F(sdcard, page_cache_hides_a_lost_write_until_clean_pages_are_dropped)
{
    // Bytes 1 and 2 never reach the card, so "abcd" ends up there as a, 0, 0, d.
    card->lost_at = 1;
    card->lost_len = 2;
    ASSERT_EQ(os::mount("/dev/mmc11", "/mnt", "vfat", 0, nullptr), 0);
    int fd = os::open(test_file, O_RDWR | O_CREAT | O_TRUNC, 0777);
    ASSERT_GE(fd, 0);
    // Goes back to the start each time, because reads and writes move the shared file position.
    // The explicit length keeps zero bytes in the result.
    auto read_all = [fd] {
        char b[5] = {};
        os::lseek(fd, 0, SEEK_SET);
        EXPECT_EQ(os::read(fd, b, 4), 4);
        return std::string(b, 4);
    };
    ASSERT_EQ(os::write(fd, "abcd", 4), 4);
    EXPECT_EQ(read_all(), "abcd");
    EXPECT_EQ(os::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0); // dirty: kept
    EXPECT_EQ(read_all(), "abcd");
    // The failing sync reports the loss but also leaves the pages clean. The cache still answers
    // with "abcd" until they are dropped.
    EXPECT_EQ(os::fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(os::fsync(fd), 0); // reported once
    EXPECT_EQ(read_all(), "abcd");
    // posix_fadvise returns the error number itself instead of -1 with errno set.
    EXPECT_EQ(os::posix_fadvise(fd, 0, 0, 99), EINVAL);
    // The same call that had no effect on dirty pages now drops them, and the next read has to
    // come from the card.
    EXPECT_EQ(os::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_EQ(read_all(), std::string("a\0\0d", 4));
    os::close(fd);
    EXPECT_EQ(os::umount("/mnt"), 0);
    EXPECT_EQ(*card->file(test_file), (sim::fat_volume::data{'a', 0, 0, 'd'}));
}

TEST_F(sdcard, control_device_failures)
{
    sim::current().remove_node("/dev/tovio");
    EXPECT_EQ(captured(sd_card_test).out, gbk("<T1> ERR:打开设备/dev/tovio失败\n"));

    // Brings the control device back after the first half removed it.
    fresh();
    // The board id is asked for before anything is mounted, so a failure here leaves nothing to
    // undo. The -EIO given to the model comes out as errno=5.
    sim::tovio().fail_code(0x80046801u, -EIO);
    EXPECT_EQ(captured(sd_card_test).out, "<T1> ERR:ioctl error errno=5 \n");
    EXPECT_TRUE(mount_sources().empty());
}

TEST_F(sdcard, null_device_name)
{
    // The check comes before the mount, so a null name leaves the card untouched.
    EXPECT_EQ(captured([] { sd_test_rw(nullptr); }).out, "<T1> ERR:sd_test_rw:NULL == dev_name\n");
    EXPECT_TRUE(mount_sources().empty());
}

// The volume refuses to unmount under an open file, so a handler that
// unmounts before it closes shows up as a leak.
TEST_F(sdcard, volume_stays_mounted_while_a_file_is_open)
{
    ASSERT_EQ(os::mount("/dev/mmc11", "/mnt", "vfat", 0, nullptr), 0);
    int fd = os::open(test_file, O_RDWR | O_CREAT | O_TRUNC, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os::umount("/mnt"), -1);
    EXPECT_EQ(errno, EBUSY);
    // Leaks are reported while the file is open and the volume mounted, which is what the empty
    // leak checks in the other tests rely on.
    EXPECT_NE(sim::current().leaks(), "");
    os::close(fd);
    EXPECT_EQ(os::umount("/mnt"), 0);
    EXPECT_EQ(os::open(test_file, O_RDWR), -1); // not mounted: gone from view
}
// As the kernel does: a read-only volume refuses every change with EROFS,
// and a descriptor writes or reads only what its open allowed.
TEST_F(sdcard, a_read_only_mount_refuses_writes)
{
    card->put_file(test_file, 100);
    ASSERT_EQ(os::mount("/dev/mmc11", "/mnt", "vfat", MS_RDONLY, nullptr), 0);
    // O_RDONLY with O_TRUNC is refused as well, because truncating changes the file even when
    // nothing can be written.
    for (int flags : {O_RDWR | O_CREAT | O_TRUNC, O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_RDONLY | O_CREAT}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(os::open(test_file, flags, 0777), -1);
        EXPECT_EQ(errno, EROFS);
    }
    EXPECT_EQ(os::unlink(test_file), -1);
    EXPECT_EQ(errno, EROFS);
    int fd = os::open(test_file, O_RDONLY);
    ASSERT_GE(fd, 0);
    char b[4];
    EXPECT_EQ(os::read(fd, b, sizeof b), 4);
    // The descriptor's own mode decides here, so the error is EBADF rather than EROFS.
    EXPECT_EQ(os::write(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, EBADF);
    os::close(fd);
    ASSERT_EQ(os::umount("/mnt"), 0);
    // The file still has its 100 bytes, so none of the refused opens truncated it on the way.
    EXPECT_EQ(card->file(test_file)->size(), 100u);

    ASSERT_EQ(os::mount("/dev/mmc11", "/mnt", "vfat", 0, nullptr), 0);
    // The reverse case on a writable mount: a write-only descriptor refuses to read but accepts
    // the four bytes left in b by the earlier read.
    fd = os::open(test_file, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os::read(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os::write(fd, b, sizeof b), 4);
    os::close(fd);
    EXPECT_EQ(os::umount("/mnt"), 0);
}

} // namespace
