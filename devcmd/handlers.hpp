// The handlers the rows name, by family; each takes its code from its row.
#pragma once

#include "command.hpp"

namespace handler {

#define DEVCMD_HANDLER(name) int name(const command& row, int argc, char** argv, cmd_buffers& b)

// strings.cpp: the plain request and the strings path with the row's rule
// (dspStatus and resetPasswd take it too).
DEVCMD_HANDLER(plain);
DEVCMD_HANDLER(strings);

// structured.cpp: rows with requests of their own.
DEVCMD_HANDLER(dsp_status);
DEVCMD_HANDLER(reset_passwd);
DEVCMD_HANDLER(output_open);
DEVCMD_HANDLER(read_sensor);
DEVCMD_HANDLER(write_sensor);
DEVCMD_HANDLER(set_debug);
DEVCMD_HANDLER(motion_test);
DEVCMD_HANDLER(get_debug);
DEVCMD_HANDLER(debug_log);
DEVCMD_HANDLER(ipzoom_debug);
DEVCMD_HANDLER(gdbcfg);

// local.cpp: nothing is sent.
DEVCMD_HANDLER(help);
DEVCMD_HANDLER(task_show);
DEVCMD_HANDLER(check_rs232);

#undef DEVCMD_HANDLER

} // namespace handler
