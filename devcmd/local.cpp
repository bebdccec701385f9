// The rows that run inside devcmd; nothing is sent.
#include "handlers.hpp"
#include "rs232.hpp"
#include "taskshow.hpp"
#include "usage.hpp"

namespace handler {

int help(const command&, int, char**, cmd_buffers&)
{
    write_usage();
    return 0;
}

int task_show(const command&, int, char**, cmd_buffers&)
{
    taskShow();
    return 0;
}

int check_rs232(const command&, int argc, char**, cmd_buffers&)
{
    if (argc > 1)
        return refuse(usage_only(-1));
    return ::check_rs232();
}

} // namespace handler
