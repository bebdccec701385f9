// Stand-in for devcmd's two local rows while its dispatch is elsewhere: runs
// taskShow or check_rs232 by the name it was started under, as those rows do.
#include "rs232.hpp"
#include "taskshow.hpp"

#include <cstdio>
#include <cstring>

int main(int, char** argv)
{
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash ? slash + 1 : argv[0];
    if (std::strcmp(name, "taskShow") == 0)
        return taskShow();
    if (std::strcmp(name, "check_rs232") == 0)
        return check_rs232();
    std::fprintf(stderr, "local_cmd: unknown name %s\n", name);
    return 2;
}
