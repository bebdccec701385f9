#include "taskshow.hpp"

#include <cstdio>

int taskShow()
{
    std::fputs("taskShow: not built yet\n", stderr);
    return 0;
}
