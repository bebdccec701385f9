// "/dev/tovio" on the simulated board: the control device's model seen
// through a descriptor, each request stamped with the fake clock.
#pragma once

#include "board_model.hpp"
#include "device.hpp"

namespace sim {

class tovio_device : public device {
public:
    tovio_model::board_model model;
    int ioctl(unsigned long code, void* arg) override;
    int ioctl_value(unsigned long code, int value) override;
};

} // namespace sim
