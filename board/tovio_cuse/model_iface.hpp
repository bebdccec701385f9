#pragma once
// What the CUSE daemon needs from a board model. The daemon does the kernel
// side (record sizes, copying the caller's record in and out); the model
// decides what the board does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tovio {

class model {
public:
    virtual ~model() = default;

    // A request with a record: rec holds the `len` bytes the caller passed
    // (zeros where the request carries nothing in) and receives what goes
    // back. The result is what the caller's ioctl returns: 0, a positive
    // value, or -errno.
    virtual int handle_ptr(std::uint32_t code, void* rec, std::size_t len) = 0;

    // A request whose argument is a value (the IR-cut step counts).
    virtual int handle_val(std::uint32_t code, unsigned long value) = 0;
};

// Builds the model from a scenario file; on a bad file returns null and sets
// `error` to a one-line reason.
std::unique_ptr<model> make_model(const std::string& scenario_path, std::string& error);

} // namespace tovio
