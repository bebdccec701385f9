/*
 * Prints a received request in readable form on stdout, checking each length against the bytes
 * that really arrived. decode reads the 12-byte header of three big-endian words, then takes the
 * rest either as zero-ended strings, for command 1001, or as a row of length-prefixed blocks.
 * Blocks of a known size for two commands are also split into their fields. The helpers turn byte
 * ranges into text and hex, and nothing is kept between calls.
 */
#include "cmdserver_decode.hpp"

#include <cstdio>
#include <string>

namespace cmdserver {

// Needs four readable bytes at p. Each byte is widened before its shift, so a high top byte can't
// run into a sign bit: 0, 0, 3, 0xe9 gives 1001.
std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

namespace {

// With n = 0 the result is empty and p is not read, which the empty request relies on.
std::string hex(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// Quotes and backslashes are written as hex escapes too, so a \x in the output can't be mistaken
// for text that was sent.
std::string text(const std::uint8_t* p, std::size_t n)
{
    std::string s = "\"";
    char b[8];
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"' && p[i] != '\\') {
            s += static_cast<char>(p[i]);
        } else {
            std::snprintf(b, sizeof b, "\\x%02x", p[i]);
            s += b;
        }
    }
    return s + "\"";
}

void field(const char* name, const std::uint8_t* p, std::size_t n)
{
    std::printf("    %-10s %s  [%s]\n", name, text(p, n).c_str(), hex(p, n).c_str());
}

// The 32-byte records of setDebug (38) and motionTest (67).
void decode_record(std::uint32_t command, const std::uint8_t* r)
{
    // The caller lets in only 38 and 67, so the else branch means 67. r must have 32 bytes; both
    // layouts end with the options in byte 31.
    if (command == 38) {
        std::printf("  debug_parm:\n");
        std::printf("    %-10s %u  [%s]\n", "level", be32(r), hex(r, 4).c_str());
        std::printf("    %-10s %u  [%s]\n", "display", be32(r + 4), hex(r + 4, 4).c_str());
        field("module", r + 8, 16);
        std::printf("    %-10s [%s]\n", "byte 24", hex(r + 24, 1).c_str());
        std::printf("    %-10s [%s]\n", "fill", hex(r + 25, 6).c_str());
        std::printf("    %-10s %u\n", "options", r[31]);
    } else {
        std::printf("  motion_testpara_buf:\n");
        field("cmd", r, 31);
        std::printf("    %-10s %u\n", "options", r[31]);
    }
}

} // namespace

void decode(const bytes& req)
{
    std::printf("request: %zu bytes\n", req.size());
    if (req.size() < 12) {
        std::printf("  short request, no complete header: [%s]\n", hex(req.data(), req.size()).c_str());
        return;
    }
    const std::uint32_t total = be32(&req[0]), command = be32(&req[4]), param = be32(&req[8]);
    std::printf("  total_len %u\n  command   %u\n  param     %u\n", total, command, param);
    // Only a note: decoding goes on and is bounded by the bytes received, not by the claimed
    // length.
    if (total != req.size())
        std::printf("  MISMATCH: total_len %u, %zu bytes received\n", total, req.size());

    const std::size_t end = req.size();
    std::size_t off = 12;
    if (command == 1001) {
        // argv strings, each ended by a zero byte, no blocks
        for (int i = 0; off < end; ++i) {
            std::size_t z = off;
            while (z < end && req[z] != 0)
                ++z;
            std::printf("  string %d at %zu: %s%s\n", i, off, text(&req[off], z - off).c_str(),
                        z < end ? "" : "  (no zero byte)");
            // Steps over the zero byte. Without one, off lands past end and the loop stops.
            off = z + 1;
        }
        return;
    }
    for (int i = 0; off < end; ++i) {
        if (end - off < 4) {
            std::printf("  trailing %zu bytes at %zu: [%s]\n", end - off, off,
                        hex(&req[off], end - off).c_str());
            return;
        }
        const std::uint32_t len = be32(&req[off]);
        // The length includes its own 4 bytes. Less than 4 would make n wrap around, and 0 would
        // never move on; more than what is left would read past the request.
        if (len < 4 || len > end - off) {
            std::printf("  cmd_arg %d at %zu: BAD length %u (%zu bytes left)\n", i, off, len, end - off);
            return;
        }
        const std::uint8_t* t = &req[off + 4];
        const std::size_t n = len - 4;
        std::printf("  cmd_arg %d at %zu: length %u\n    text %s\n    hex  [%s]\n", i, off, len,
                    text(t, n).c_str(), hex(t, n).c_str());
        // 32 bytes of content, so a block length of 36. Other sizes keep just the plain text and
        // hex lines.
        if ((command == 38 || command == 67) && n == 32)
            decode_record(command, t);
        // Can't pass end, because len was checked against the bytes left.
        off += len;
    }
}

} // namespace cmdserver
