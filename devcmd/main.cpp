#include "commands.hpp"
#include "exchange.hpp"
#include "usage.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    // zeroed at every start; requests are built and sent from here
    static cmd_buffers buffers{};

    const char* name = argc > 0 && argv[0] ? argv[0] : "";
    const command* row = find_command(name);
    if (!row) {
        std::printf("Input error argv[0]=%s.\n", name);
        print_usage();
        return 0;
    }
    return row->run(*row, argc, argv, buffers);
}
