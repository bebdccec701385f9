// The stand-in server's reading of a request, on the wire format's own terms
// (none of devcmd's code): cmdserver prints it for every request, and the
// fuzz harness of devcmd's command lines checks its packing against it.
#pragma once

#include <cstdint>
#include <vector>

namespace cmdserver {

using bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const std::uint8_t* p);

// Prints the request decoded to stdout: header, blocks (or gdbcfg's
// strings), the records of setDebug and motionTest, and every mismatch.
void decode(const bytes& req);

} // namespace cmdserver
