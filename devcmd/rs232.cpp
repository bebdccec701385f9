#include "rs232.hpp"

#include <cstdio>

int check_rs232()
{
    std::fputs("check_rs232: not built yet\n", stderr);
    return 0;
}
