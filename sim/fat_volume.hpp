// The SD card's FAT volume on the simulated board, mounted on /mnt: its
// geometry, files kept in memory behind a page cache, lost writes, corrupted
// bytes and a cost in fake time per transfer.  Failing mounts, statfs,
// creates and short reads: the fault plan's "mount", "statfs /mnt",
// "open /mnt/FILE", "read /mnt/FILE".
#pragma once

#include "device.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class fat_volume : public filesystem, public std::enable_shared_from_this<fat_volume> {
public:
    // Geometry as statfs reports it; file data takes whole blocks off avail.
    long bsize = 4096;
    std::uint64_t blocks = 1u << 20;   // 4 GiB
    std::uint64_t avail = 1u << 19;    // free blocks of an empty card

    std::string mounted_from;               // "" when not mounted
    // Flags of the mount in place.  MS_RDONLY is honoured as the kernel does:
    // creating, truncating, opening for writing and unlinking fail with EROFS.
    unsigned long mount_flags = 0;
    int umounts = 0;

    std::vector<std::string> unlinks;

    // Reads from the card see these file offsets XORed with the mask.
    std::map<std::uint64_t, std::uint8_t> corrupt;
    int reads = 0, writes = 0;
    // Fake time that every read or write of a file takes, and an fsync.
    std::uint64_t write_us = 0, read_us = 0, sync_us = 0;
    int syncs = 0;

    // The page cache.  A file's pages are in memory from its first write:
    // reads see them, not the card, until they are dropped (fadvise
    // DONTNEED of clean pages, the unmount; truncation and unlink too).
    // Dirty from a write to the next fsync.  The card itself is `files`,
    // written at once, except that it fails to store the file offsets
    // [lost_at, lost_at + lost_len) and keeps what it held there; the next
    // fsync reports EIO.
    struct pages {
        std::vector<std::uint8_t> bytes;
        bool dirty = false, failed = false;
    };
    std::map<std::string, pages> cache;
    std::uint64_t lost_at = 0, lost_len = 0;

    using data = std::vector<std::uint8_t>;
    std::map<std::string, std::shared_ptr<data>> files;
    const data* file(const std::string& path) const;
    void put_file(const std::string& path, std::size_t size);
    int open_files = 0;

    std::uint64_t used_blocks(const data* except = nullptr) const;
    std::uint64_t free_blocks() const;

    int mount(const char* source, const char* target, const char* type, unsigned long flags) override;
    int umount(const char* target) override;
    int statfs(const char* path, struct statfs* st) override;
    int unlink(const char* path) override;
    std::shared_ptr<device> open(const char* path, int flags, mode_t mode, int* err) override;
    bool owns(const char* path) const override;
    std::string leaks() const override;
};

} // namespace sim
