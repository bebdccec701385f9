// What every handler does with its devices: each one opened with exactly
// these flags, and closed (or unmounted) in exactly this order.
#include "board_test.hpp"
#include "sim/sd_card.hpp"
#include "gbk_format.hpp"
#include "menu.hpp"
#include "sim/rtc.hpp"
#include "sim/serial.hpp"

#include <cerrno>

using support::captured;
using support::gbk;

namespace {

using events = std::vector<std::string>;

// These strings must match the simulator's device log word for word, flags and order included.
const events tovio_once = {"open /dev/tovio O_RDWR", "close /dev/tovio"};
// The device is closed before it is opened again; two overlapping descriptors would give another
// order.
const events tovio_twice = {"open /dev/tovio O_RDWR", "close /dev/tovio", "open /dev/tovio O_RDWR",
                            "close /dev/tovio"};
// The serial port is opened first and closed last, around the use of the control device.
const events rs485_devices = {"open /dev/ttyS1 O_RDWR", "open /dev/tovio O_RDWR", "close /dev/tovio",
                              "close /dev/ttyS1"};
const events rtc_devices = {"open /dev/rtc O_RDWR", "close /dev/rtc"};
// The control device is closed before the card is mounted. The fsync comes before the fadvise
// because POSIX_FADV_DONTNEED does not drop pages that are still dirty, and the file is closed
// before the umount, which an open file would make fail as busy.
const events sd_devices = {"open /dev/tovio O_RDWR",
                           "close /dev/tovio",
                           "mount /dev/mmc11 /mnt vfat 0",
                           "open /mnt/usbtest.dat O_RDWR|O_CREAT|O_TRUNC 0777",
                           "fsync /mnt/usbtest.dat",
                           "fadvise /mnt/usbtest.dat 0 0 POSIX_FADV_DONTNEED",
                           "close /mnt/usbtest.dat",
                           "umount /mnt"};

events joined(std::initializer_list<events> parts)
{
    events all;
    for (const events& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct device_case {
    unsigned char key;
    events expected;
};

// Looks the key up in the menu's own table, whose last row has key 0xFF. An unknown key gives
// nullptr, which callers must check before calling.
void (*handler_of(unsigned char key))()
{
    for (const test_item* row = test_items; row->key != 0xFF; ++row)
        if (row->key == key)
            return row->handler;
    return nullptr;
}

class devices : public board_test {
protected:
    void SetUp() override
    {
        board_test::SetUp();
        camera();
    }
    // A fresh camera with every device present: the port, the clock and a card.
    void camera()
    {
        // The reset comes first, as it starts a new simulation into which the devices are then
        // installed. The tests call this for every row, so that the logs hold that row's events
        // alone.
        sim::reset();
        fill_pin_map();
        sim::install_serial();
        sim::install_rtc();
        card = &sim::insert_card("/dev/mmc11");
    }
    // Points to the card inserted by the latest camera() call, which replaces it each time.
    sim::fat_volume* card = nullptr;
};

TEST_F(devices, every_handler_opens_and_closes_exactly_these)
{
    // Key 0 runs several tests in a row, so its log is the joined logs of those parts. Key h
    // touches no device.
    const device_case cases[] = {
        {'0', joined({tovio_once, rs485_devices, rtc_devices, sd_devices})},
        {'1', tovio_once},
        {'2', tovio_once},
        {'3', rs485_devices},
        {'4', rtc_devices},
        {'5', tovio_twice},
        {'6', tovio_once},
        {'7', tovio_once},
        {'8', tovio_twice},
        {'9', tovio_once},
        {'a', tovio_once},
        {'b', tovio_once},
        {'c', tovio_once},
        {'d', sd_devices},
        {'n', tovio_once},
        {'h', {}},
    };
    for (const device_case& c : cases) {
        SCOPED_TRACE(std::string("key ") + char(c.key));
        camera();
        void (*handler)() = handler_of(c.key);
        ASSERT_NE(handler, nullptr);
        // The printed text is dropped here; this test is about the device log.
        captured(handler);
        EXPECT_EQ(sim::current().device_log(), c.expected);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

// Keys 1, d and n read the boot parameters first; a read that fails, with
// -1 or with a positive result, ends the handler there.
TEST_F(devices, a_failed_boot_parameter_read_ends_the_handler)
{
    struct row {
        unsigned char key;
        int result;
        std::string out;
    };
    // The positive results 1 and 7 must be treated as failures just like -1 with errno set.
    const row rows[] = {
        {'1', -EIO, "<T1> ERR:ioctl error errno=5 \n"},
        {'1', 1, "<T1> ERR:ioctl error errno=0 \n"},
        {'d', -EIO, "<T1> ERR:ioctl error errno=5 \n"},
        {'d', 1, "<T1> ERR:ioctl error errno=0 \n"},
        {'d', 7, "<T1> ERR:ioctl error errno=0 \n"},
        {'n', -EPERM, "<T1> ERR:ioctl error errno=1 \n"},
        {'n', 1, "<T1> ERR:ioctl error errno=0 \n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("key ") + char(r.key) + " result " + std::to_string(r.result));
        camera();
        model().fail_code(tovio_model::get_boot_parms, r.result);
        void (*handler)() = handler_of(r.key);
        // A positive result sets no errno: the line shows the one before.
        auto o = captured([&] {
            // Cleared right before the call, so the expected errno=0 does not depend on what ran
            // earlier.
            errno = 0;
            handler();
        });
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, "");
        // One request and one open and close show that the handler stopped after the failed read;
        // for key d, the empty mount list confirms that the card was not reached.
        EXPECT_EQ(model().request_count(), 1u);
        EXPECT_EQ(sim::current().device_log(), tovio_once);
        EXPECT_TRUE(mount_sources().empty());
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

} // namespace
