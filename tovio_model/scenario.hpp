// The emulated board's control device: the board model set up from a
// scenario file through its backdoor, on the daemon's own clock.  The CUSE
// daemon does the kernel side (copying the caller's record in and out).
#pragma once

#include "board_model.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovio_model {

class scenario_board {
public:
    board_model board;

    // A request with a record: rec holds the `len` bytes the caller passed
    // (zeros where the request carries nothing in) and receives what goes
    // back. The result is what the caller's ioctl returns: 0, a positive
    // value, or -errno.
    int handle(std::uint32_t code, void* rec, std::size_t len);

    // A request whose argument is a value (the IR-cut step counts).
    int handle_value(std::uint32_t code, unsigned long value);

    // One scenario line on the board's backdoor; false if it makes no sense.
    bool apply(const std::vector<std::string>& words);

    // A line that takes effect some time after the board's first request.
    struct timed_line {
        std::uint64_t after_us;
        std::vector<std::string> words;
    };
    std::vector<timed_line> pending;

private:
    std::uint64_t tick();
    std::uint64_t start_us_ = 0;
};

// Builds the board from a scenario file ("" for an unset board); on a bad
// file returns null and sets `error` to a one-line reason.
std::unique_ptr<scenario_board> load_scenario(const std::string& path, std::string& error);

} // namespace tovio_model
