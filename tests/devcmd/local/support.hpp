#pragma once

#include "capture.hpp"

#include <string>
#include <vector>

namespace local_test {

using devcmd_test::capture_stdout;
using devcmd_test::run_result;

// A fresh directory directly under base, removed with its content at the end.
class temp_dir {
public:
    explicit temp_dir(const char* base = "/tmp");
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
bool read_file(const std::string& path, std::string& bytes);
void make_dirs(const std::string& path);

// Runs the program at path under argv0; run_in_namespace: in a private
// mount namespace whose /velmora and /home are root/velmora and root/home,
// the one named by read_only ("velmora" or "home") mounted read-only.
run_result run_program(const std::string& path, const std::string& argv0);
run_result run_in_namespace(const std::string& path, const std::string& argv0,
                            const std::string& root, const std::string& read_only = "");

// Directory that holds the local commands under their names.
std::string command_dir();

// Splits on '\n'; a trailing piece without newline is kept.
std::vector<std::string> lines_of(const std::string& text);

} // namespace local_test
