// Output capture for every devcmd test: stdout around a call, and a
// program run with its output captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace devcmd_test {

// Everything in the file open on fd, from its start.
std::string read_from_start(int fd);

// Bytes written to descriptor 1 (through stdio or not) while fn runs.
std::string capture_stdout(const std::function<void()>& fn);

struct run_result {
    std::string out;  // standard output, unless it went elsewhere
    std::string err;  // standard error
    int status = -1;  // exit status, or -1 when not exited normally
    int signal = 0;   // the signal that ended it, if one did
};

struct run_options {
    int stdout_fd = -1;              // -1: captured into run_result::out
    std::vector<int> closed;         // descriptors closed before the start
    std::function<int()> in_child;   // runs in the child before exec; non-zero: exits with it
};

// Runs the program at path with argv (argv[0] as given), stdin /dev/null.
run_result run_program(const std::string& path, const std::vector<std::string>& argv,
                       const run_options& options = {});

} // namespace devcmd_test
