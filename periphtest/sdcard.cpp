#include "sdcard.hpp"

#include "handlers.hpp"
#include "os.hpp"
#include "texts.hpp"
#include "tovio.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <type_traits>

namespace {

constexpr const char* mount_point = "/mnt";
constexpr const char* test_file = "/mnt/usbtest.dat";
constexpr int data_mib = 10;
constexpr std::size_t block_size = sd_block;

// The 32-bit board must build with 64-bit file offsets and block counts, or
// a card of more than 4 Gi blocks (and the 10 MiB file) would not fit.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(fsblkcnt_t) == 8, "build with -D_FILE_OFFSET_BITS=64");
static_assert(std::is_unsigned_v<decltype(statfs::f_blocks)>);
static_assert(std::is_unsigned_v<decltype(statfs::f_bavail)>);
static_assert(std::is_signed_v<decltype(statfs::f_bsize)>);

// Every division by 1024 is this multiplication, exact in double.
constexpr double per_k = 0.0009765625;

// The pattern repeats every 256 bytes; a reference of a whole number of
// periods matches every chunk of the block at a chunk boundary.
constexpr std::size_t ref_size = sd_ref;
static_assert(ref_size % 256 == 0 && block_size % ref_size == 0);

} // namespace

void sd_fill_pattern(std::uint8_t* p, std::size_t n, std::uint8_t s)
{
    for (std::size_t i = 0; i < n; ++i)
        p[i] = std::uint8_t(s + i);
}

// Wrong bytes of one block; a byte-by-byte count only where a chunk differs.
int sd_count_wrong(const std::uint8_t* block, const std::uint8_t* ref)
{
    int wrong = 0;
    for (std::size_t at = 0; at < block_size; at += ref_size) {
        if (std::memcmp(block + at, ref, ref_size) == 0)
            continue;
        for (std::size_t i = 0; i < ref_size; ++i)
            wrong += block[at + i] != ref[i];
    }
    return wrong;
}

namespace {

double elapsed_s(const timeval& t1, const timeval& t2)
{
    long long ds = static_cast<long long>(t2.tv_sec) - static_cast<long long>(t1.tv_sec);
    long long dus = static_cast<long long>(t2.tv_usec) - static_cast<long long>(t1.tv_usec);
    // A clock stepped backwards still gives a positive time; none at all counts as 1 s.
    double t = std::fabs(double(ds) + double(dus) / 1000000.0);
    return t == 0.0 ? 1.0 : t;
}

class mounted {
public:
    mounted() = default;
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;
    ~mounted() { if (on_) os::umount(mount_point); }
    void arm() { on_ = true; }
    void undo() { if (on_) os::umount(mount_point); on_ = false; }
private:
    bool on_ = false;
};

class heap_block {
public:
    explicit heap_block(std::size_t n) : p_(static_cast<std::uint8_t*>(os::alloc(n))) {}
    heap_block(const heap_block&) = delete;
    heap_block& operator=(const heap_block&) = delete;
    ~heap_block() { reset(); }
    std::uint8_t* get() const { return p_; }
    void reset() { os::release(p_); p_ = nullptr; }
private:
    std::uint8_t* p_;
};

} // namespace

const char* sd_device_for(std::uint32_t id)
{
    switch (id) {
    case 0x21001: case 0x21003: case 0x21005: case 0x21007: case 0x21009:
    case 0x2100A: case 0x2100B:
        return sd_node_alt;
    default:
        return sd_node;
    }
}

void sd_test_rw(char* dev_name)
{
    if (!dev_name) {
        std::printf(texts::sd_null_dev_name);
        return;
    }
    mounted mnt;
    if (os::mount(dev_name, mount_point, "vfat", 0, nullptr) < 0) {
        // Some cards show up as the node's first partition.
        std::strcat(dev_name, "1");
        if (os::mount(dev_name, mount_point, "vfat", 0, nullptr) < 0) {
            std::printf(texts::sd_mount_failed);
            return;
        }
    }
    mnt.arm();
    os::unlink(test_file);

    struct statfs st;
    if (os::statfs(mount_point, &st) == -1) {
        std::printf(texts::sd_statfs_failed, std::strerror(errno));
        return;
    }
    // Each field goes to double before any product: with 32-bit fields an
    // integer product of block size and count would overflow.
    const double bs = double(static_cast<long long>(st.f_bsize)) * per_k;
    const double blocks = double(static_cast<unsigned long long>(st.f_blocks));
    const double avail = double(static_cast<unsigned long long>(st.f_bavail));
    std::printf(texts::sd_size, (bs * (blocks * per_k)) * per_k);
    const double free_m = bs * (avail * per_k);
    std::printf(texts::sd_free, free_m * per_k);
    if (free_m < double(data_mib)) {
        std::printf(texts::sd_no_room, data_mib);
        return;
    }

    unique_fd file(os::open(test_file, O_RDWR | O_CREAT | O_TRUNC, 0777));
    if (!file) {
        std::printf(texts::sd_create_failed);
        return;
    }

    timeval t1, t2;
    os::gettimeofday(&t1);
    os::srandom(static_cast<unsigned>(t1.tv_usec));
    const std::uint8_t s = std::uint8_t(os::random() & 0xFF);
    heap_block buf(block_size);
    std::uint8_t ref[ref_size];
    sd_fill_pattern(ref, ref_size, s);
    if (buf.get())
        sd_fill_pattern(buf.get(), block_size, s);

    os::gettimeofday(&t1);
    for (int i = 0; i < data_mib; ++i) {
        if (buf.get())
            os::write(file.get(), buf.get(), block_size);
        std::printf(texts::sd_progress);
        std::fflush(stdout);
    }
    // Without it the writes sit in the page cache: the speed would be the
    // cache's and a card that fails them would still pass.  A failure shows
    // in the read-back.
    os::fsync(file.get());
    os::gettimeofday(&t2);
    std::printf(texts::sd_write_speed, double(data_mib) / elapsed_s(t1, t2));

    std::int32_t errors = 0;
    os::lseek(file.get(), 0, SEEK_SET);
    // The pages are clean now: dropped, so the read-back comes from the card.
    os::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
    os::gettimeofday(&t1);
    for (int i = 0; i < data_mib; ++i) {
        if (buf.get()) {
            std::memset(buf.get(), 0, block_size);
            os::read(file.get(), buf.get(), block_size);
            errors += sd_count_wrong(buf.get(), ref);
        }
        std::printf(texts::sd_progress);
        std::fflush(stdout);
    }
    os::gettimeofday(&t2);
    std::printf(texts::sd_read_speed, double(data_mib) / elapsed_s(t1, t2));

    std::printf("\n");
    buf.reset();
    file.reset();
    mnt.undo();
    std::printf(texts::sd_done, data_mib, int(errors));
    std::fflush(stdout);
    os::usleep(500000);
}

void sd_card_test()
{
    char path[sd_path_buf];
    {
        unique_fd tovio = open_tovio(open_failure::device_line);
        if (!tovio)
            return;
        boot_parms bp;
        if (get_boot_parms(tovio.get(), &bp) != 0)
            return;
        std::snprintf(path, sizeof path, "%s", sd_device_for(board_id(bp)));
    }
    struct stat st;
    if (os::stat(path, &st) != 0) {
        std::printf(texts::sd_no_node, path);
        return;
    }
    std::printf(texts::sd_start, path);
    sd_test_rw(path);
    std::printf(texts::sd_end, path);
}
