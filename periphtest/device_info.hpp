// Key n's report of the boot parameters (show_device_info, handlers.hpp).
#pragma once

// videoin_type -> front_end_type; -1 for a code outside the table.
int front_end_type(unsigned videoin_type);
