#include "sdcard.hpp"

#include "os.hpp"
#include "tests.hpp"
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

constexpr const char* MOUNT_POINT = "/mnt";
constexpr const char* TEST_FILE = "/mnt/usbtest.dat";
constexpr int DATA_MIB = 10;
constexpr std::size_t BLOCK = SD_BLOCK;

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
constexpr std::size_t REF = SD_REF;
static_assert(REF % 256 == 0 && BLOCK % REF == 0);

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
    for (std::size_t at = 0; at < BLOCK; at += REF) {
        if (std::memcmp(block + at, ref, REF) == 0)
            continue;
        for (std::size_t i = 0; i < REF; ++i)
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
    ~mounted() { if (on_) os::umount(MOUNT_POINT); }
    void arm() { on_ = true; }
    void undo() { if (on_) os::umount(MOUNT_POINT); on_ = false; }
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
        return SD_NODE_ALT;
    default:
        return SD_NODE;
    }
}

void sd_test_rw(char* dev_name)
{
    if (!dev_name) {
        std::printf("<T1> ERR:sd_test_rw:NULL == dev_name\n");
        return;
    }
    mounted mnt;
    if (os::mount(dev_name, MOUNT_POINT, "vfat", 0, nullptr) < 0) {
        // Some cards show up as the node's first partition.
        std::strcat(dev_name, "1");
        if (os::mount(dev_name, MOUNT_POINT, "vfat", 0, nullptr) < 0) {
            std::puts("挂载SD盘失败");
            return;
        }
    }
    mnt.arm();
    os::unlink(TEST_FILE);

    struct statfs st;
    if (os::statfs(MOUNT_POINT, &st) == -1) {
        std::printf("获取硬盘信息失败,%s\n", std::strerror(errno));
        return;
    }
    // Each field goes to double before any product: with 32-bit fields an
    // integer product of block size and count would overflow.
    const double bs = double(static_cast<long long>(st.f_bsize)) * per_k;
    const double blocks = double(static_cast<unsigned long long>(st.f_blocks));
    const double avail = double(static_cast<unsigned long long>(st.f_bavail));
    std::printf("磁盘分区大小:%4.2f(G)\n", (bs * (blocks * per_k)) * per_k);
    const double free_m = bs * (avail * per_k);
    std::printf("磁盘剩余空间:%4.2f(G)\n", free_m * per_k);
    if (free_m < double(DATA_MIB)) {
        std::printf("磁盘空间不足,请释放磁盘空间,测试需要%d(M)磁盘空间\n", DATA_MIB);
        return;
    }

    unique_fd file(os::open(TEST_FILE, O_RDWR | O_CREAT | O_TRUNC, 0777));
    if (!file) {
        std::puts("创建SD盘测试文件失败");
        return;
    }

    timeval t1, t2;
    os::gettimeofday(&t1);
    os::srandom(static_cast<unsigned>(t1.tv_usec));
    const std::uint8_t s = std::uint8_t(os::random() & 0xFF);
    heap_block buf(BLOCK);
    std::uint8_t ref[REF];
    sd_fill_pattern(ref, REF, s);
    if (buf.get())
        sd_fill_pattern(buf.get(), BLOCK, s);

    os::gettimeofday(&t1);
    for (int i = 0; i < DATA_MIB; ++i) {
        if (buf.get())
            os::write(file.get(), buf.get(), BLOCK);
        std::printf("#");
        std::fflush(stdout);
    }
    // Without it the writes sit in the page cache: the speed would be the
    // cache's and a card that fails them would still pass.  A failure shows
    // in the read-back.
    os::fsync(file.get());
    os::gettimeofday(&t2);
    std::printf("\n磁盘写入速度:%4.2f(M/S)\n", double(DATA_MIB) / elapsed_s(t1, t2));

    std::int32_t errors = 0;
    os::lseek(file.get(), 0, SEEK_SET);
    // The pages are clean now: dropped, so the read-back comes from the card.
    os::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
    os::gettimeofday(&t1);
    for (int i = 0; i < DATA_MIB; ++i) {
        if (buf.get()) {
            std::memset(buf.get(), 0, BLOCK);
            os::read(file.get(), buf.get(), BLOCK);
            errors += sd_count_wrong(buf.get(), ref);
        }
        std::printf("#");
        std::fflush(stdout);
    }
    os::gettimeofday(&t2);
    std::printf("\n磁盘读取速度:%4.2f(M/S)\n", double(DATA_MIB) / elapsed_s(t1, t2));

    std::printf("\n");
    buf.reset();
    file.reset();
    mnt.undo();
    std::printf("SD盘完成%d(M)读写数据测试,错误数据%d(8bit)\n\n", DATA_MIB, int(errors));
    std::fflush(stdout);
    os::usleep(500000);
}

void sd_card_test()
{
    char path[SD_PATH_BUF];
    {
        unique_fd tovio(os::open(TOVIO_PATH, O_RDWR));
        if (!tovio) {
            std::printf("<T1> ERR:打开设备%s失败\n", TOVIO_PATH);
            return;
        }
        boot_parms bp;
        if (get_boot_parms(tovio.get(), &bp) != 0)
            return;
        std::snprintf(path, sizeof path, "%s", sd_device_for(board_id(bp)));
    }
    struct stat st;
    if (os::stat(path, &st) != 0) {
        std::printf("没有发现USB[%s]\n", path);
        return;
    }
    std::printf("SD[%s]测试开始.\n", path);
    sd_test_rw(path);
    std::printf("SD[%s]测试完毕.\n\n", path);
}
