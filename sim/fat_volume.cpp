/*
 * Simulates a FAT card mounted on /mnt. A file's bytes exist on the card and, after a write, also
 * as cached pages, which reads prefer. A write can miss a lost range on the card while the pages
 * take all of it; fsync then reports the loss, and fadvise drops the clean pages so that the next
 * read shows what the card holds. The mount state decides which paths the volume owns, and open
 * files hold off an umount.
 */
#include "fat_volume.hpp"
#include "board.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <utility>

namespace sim {

namespace {

constexpr const char* mount_point = "/mnt";

// One open of a file, with its own position. It shares the file's bytes, which therefore outlive
// an unlink, but finds the cached pages by path.
class fat_file : public device {
public:
    fat_file(std::shared_ptr<fat_volume> vol, std::string path, std::shared_ptr<fat_volume::data> d, int flags)
        : vol_(std::move(vol)), path_(std::move(path)), d_(std::move(d)), access_(flags & O_ACCMODE) {}
    // The count is what makes umount() answer EBUSY, so each successful open needs its on_close().
    int on_open(int) override { ++vol_->open_files; return 0; }
    void on_close() override { --vol_->open_files; }
    mode_t mode() const override { return S_IFREG | 0777; }

    ssize_t write(const void* buf, std::size_t n) override
    {
        if (access_ == O_RDONLY)
            return -EBADF;
        ++vol_->writes;
        // Time passes even for a write that then finds no room.
        current().clock().advance(vol_->write_us);
        // Room for this file: what the other files leave free.
        std::uint64_t others = vol_->used_blocks(d_.get());
        // With 4096-byte blocks, 10 available and 7 used by other files, this file may reach 3 *
        // 4096 = 12288 bytes. A write of 1000 bytes at 12000 then stores 288, and the next one
        // fails with ENOSPC.
        std::uint64_t room = vol_->avail > others ? (vol_->avail - others) * std::uint64_t(vol_->bsize) : 0;
        if (pos_ >= room)
            return n ? -ENOSPC : 0;
        std::size_t k = std::size_t(std::min<std::uint64_t>(n, room - pos_));
        const auto* in = static_cast<const std::uint8_t*>(buf);
        // The pages first (read in from the card when none are cached), then
        // the card, which keeps its old bytes where it fails the write.
        auto [c, fresh] = vol_->cache.try_emplace(path_);
        // New pages start as a copy of the whole file, because reads take everything from them
        // once they exist, not just the part written here.
        if (fresh)
            c->second.bytes = *d_;
        fat_volume::pages& p = c->second;
        // After a seek past the end, the resize fills the gap with zeros.
        if (p.bytes.size() < pos_ + k)
            p.bytes.resize(pos_ + k);
        std::memcpy(p.bytes.data() + pos_, in, k);
        p.dirty = true;
        if (d_->size() < pos_ + k)
            d_->resize(pos_ + k);
        const std::uint64_t end = pos_ + k;
        // a and b bound the lost part inside this write. For a write from 1000 to 3000 with 500
        // bytes lost at 1500, a is 1500 and b is 2000: 1000-1499 and 2000-2999 reach the card.
        // When the ranges do not meet, a equals b and everything is stored.
        const std::uint64_t a = std::clamp(vol_->lost_at, pos_, end);
        const std::uint64_t b = std::clamp(vol_->lost_at + vol_->lost_len, a, end);
        std::memcpy(d_->data() + pos_, in, a - pos_);
        std::memcpy(d_->data() + b, in + (b - pos_), end - b);
        // Once set, the failure stays through later good writes until an fsync reports it.
        p.failed = p.failed || b > a;
        pos_ += k;
        return ssize_t(k);
    }

    ssize_t read(void* buf, std::size_t n) override
    {
        if (access_ == O_WRONLY)
            return -EBADF;
        ++vol_->reads;
        current().clock().advance(vol_->read_us);
        auto c = vol_->cache.find(path_);
        const bool from_card = c == vol_->cache.end();
        const fat_volume::data& src = from_card ? *d_ : c->second.bytes;
        if (pos_ >= src.size())
            return 0;
        std::size_t k = std::min<std::size_t>(n, src.size() - pos_);
        auto* out = static_cast<std::uint8_t*>(buf);
        std::memcpy(out, src.data() + pos_, k);
        // Corruption shows only in reads from the card, and changes the caller's buffer, not the
        // stored bytes. Keys are file offsets: for a read of 4096 bytes at 4096, a mask at 5000 is
        // applied to out[904].
        if (from_card)
            for (auto it = vol_->corrupt.lower_bound(pos_); it != vol_->corrupt.end() && it->first < pos_ + k; ++it)
                out[it->first - pos_] ^= it->second;
        pos_ += k;
        return ssize_t(k);
    }

    int fsync() override
    {
        ++vol_->syncs;
        current().clock().advance(vol_->sync_us);
        auto c = vol_->cache.find(path_);
        if (c == vol_->cache.end())
            return 0;
        // The pages count as clean even when the card failed the write, so a later DONTNEED can
        // drop them and expose the card's bytes.
        c->second.dirty = false;
        // Reported once, as the kernel does.
        return std::exchange(c->second.failed, false) ? -EIO : 0;
    }

    // Only DONTNEED acts: it drops the file's pages, whatever the range,
    // unless they are dirty (the kernel would only start their write-back).
    int fadvise(off_t, off_t len, int advice) override
    {
        if (len < 0 || advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE)
            return -EINVAL;
        // Written pages stay until an fsync has cleaned them, so a caller that wants to read from
        // the card must sync first.
        if (advice == POSIX_FADV_DONTNEED)
            if (auto c = vol_->cache.find(path_); c != vol_->cache.end() && !c->second.dirty)
                vol_->cache.erase(c);
        return 0;
    }

    off_t lseek(off_t off, int whence) override
    {
        // An unknown whence gives -1 and so EINVAL below. A position past the end is accepted; a
        // read there returns 0.
        std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? std::int64_t(pos_)
                          : whence == SEEK_END ? std::int64_t(d_->size()) : -1;
        if (base < 0 || base + off < 0)
            return -EINVAL;
        pos_ = std::uint64_t(base + off);
        return off_t(pos_);
    }

private:
    std::shared_ptr<fat_volume> vol_;
    std::string path_;
    std::shared_ptr<fat_volume::data> d_;
    std::uint64_t pos_ = 0;
    int access_;
};

} // namespace

const fat_volume::data* fat_volume::file(const std::string& path) const
{
    auto it = files.find(path);
    return it == files.end() ? nullptr : it->second.get();
}

void fat_volume::put_file(const std::string& path, std::size_t size)
{
    files[path] = std::make_shared<data>(size, std::uint8_t(0x5A));
}

std::uint64_t fat_volume::used_blocks(const data* except) const
{
    std::uint64_t n = 0;
    // Sizes round up to whole blocks: with 4096-byte blocks, 4097 bytes take two and an empty file
    // takes none.
    for (const auto& [_, d] : files)
        if (d.get() != except)
            n += (d->size() + std::uint64_t(bsize) - 1) / std::uint64_t(bsize);
    return n;
}

std::uint64_t fat_volume::free_blocks() const
{
    std::uint64_t used = used_blocks();
    // The files may already exceed avail, and the unsigned difference would then wrap to a huge
    // count.
    return avail > used ? avail - used : 0;
}

int fat_volume::mount(const char* source, const char* target, const char* type, unsigned long flags)
{
    if (!source || !target || !type)
        return -EFAULT;
    if (std::strcmp(target, mount_point) != 0)
        return -ENOENT;
    if (std::strcmp(type, "vfat") != 0)
        return -ENODEV;
    if (!mounted_from.empty())
        return -EBUSY;
    // A non-empty source is also the mark that the volume is mounted; the other methods test it.
    mounted_from = source;
    mount_flags = flags;
    return 0;
}

int fat_volume::umount(const char* target)
{
    if (!target || std::strcmp(target, mount_point) != 0 || mounted_from.empty())
        return -EINVAL;
    if (open_files > 0)
        return -EBUSY;
    ++umounts;
    cache.clear(); // written back, then gone with the volume
    // files is left alone, so a later mount finds the same contents.
    mounted_from.clear();
    mount_flags = 0;
    return 0;
}

int fat_volume::statfs(const char* path, struct statfs* st)
{
    if (!path || std::strcmp(path, mount_point) != 0 || mounted_from.empty())
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->f_type = 0x4d44; // MSDOS_SUPER_MAGIC
    st->f_bsize = decltype(st->f_bsize)(bsize);
    st->f_frsize = decltype(st->f_frsize)(bsize);
    st->f_blocks = decltype(st->f_blocks)(blocks);
    st->f_bfree = decltype(st->f_bfree)(free_blocks());
    st->f_bavail = decltype(st->f_bavail)(free_blocks());
    st->f_namelen = 1530;
    return 0;
}

int fat_volume::unlink(const char* path)
{
    // Every attempt is recorded, failed ones too, with a null path as "".
    unlinks.emplace_back(path ? path : "");
    if (!path || !owns(path))
        return -ENOENT;
    if (!files.count(path))
        return -ENOENT;
    if (mount_flags & MS_RDONLY)
        return -EROFS;
    files.erase(path);
    // Pages are keyed by path, so a new file of this name would otherwise read the deleted one's
    // bytes.
    cache.erase(path);
    return 0;
}

bool fat_volume::owns(const char* path) const
{
    // The slash is part of the comparison: "/mnt/a" belongs to the volume, "/mnt" and "/mntx" do
    // not.
    return !mounted_from.empty() && path && std::strncmp(path, "/mnt/", 5) == 0;
}

std::shared_ptr<device> fat_volume::open(const char* path, int flags, mode_t, int* err)
{
    auto it = files.find(path);
    // A missing file without O_CREAT is ENOENT even on a read-only mount, as this test comes
    // before the EROFS one.
    if (it == files.end()) {
        if (!(flags & O_CREAT)) {
            *err = ENOENT;
            return nullptr;
        }
    }
    // Creating or truncating counts as writing, even with O_RDONLY.
    if ((mount_flags & MS_RDONLY) && ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)))) {
        *err = EROFS;
        return nullptr;
    }
    if (it == files.end())
        it = files.emplace(path, std::make_shared<data>()).first;
    else if (flags & O_TRUNC) {
        // The bytes are cleared in place, so other opens of this file see it emptied too.
        it->second->clear();
        cache.erase(path);
    }
    // shared_from_this() needs the volume to be held by a shared_ptr; each open file then keeps it
    // alive.
    return std::make_shared<fat_file>(shared_from_this(), path, it->second, flags);
}

std::string fat_volume::leaks() const
{
    std::string out;
    if (!mounted_from.empty())
        out += "still mounted on /mnt: " + mounted_from + "\n";
    return out;
}

} // namespace sim
