/*
 * Passes each request with the present fake time to the board model, which takes 32-bit codes; a
 * wider code gets ENOTTY, as truncation could turn it into a different request.
 */
#include "tovio_device.hpp"
#include "board.hpp"

namespace sim {

int tovio_device::ioctl(unsigned long code, void* arg)
{
    if (code > 0xffffffffUL)
        return -ENOTTY;
    return model.handle(std::uint32_t(code), arg, current().clock().now_us());
}

int tovio_device::ioctl_value(unsigned long code, int value)
{
    if (code > 0xffffffffUL)
        return -ENOTTY;
    return model.handle_value(std::uint32_t(code), static_cast<unsigned long>(value),
                              current().clock().now_us());
}

} // namespace sim
