// The real periphtest as a child process, on a new pseudo-terminal or on
// pipes, for the process-level tests: everything it writes gathers in
// `output`.
#pragma once

#include <string>
#include <sys/types.h>
#include <termios.h>

namespace support {

class console_child {
public:
    console_child() = default;
    console_child(const console_child&) = delete;
    console_child& operator=(const console_child&) = delete;
    ~console_child();

    // The slave side of a new pseudo-terminal as its controlling terminal,
    // OPOST off so the bytes read are the bytes written.  before_exec runs in
    // the child just before the program starts (it _exits on failure).
    void start_on_pty(void (*before_exec)() = nullptr);
    // Pipes as standard input and output (error joins output).
    void start_on_pipes();

    void type(const std::string& s);
    void end_input();

    // Reads until the output holds `what` after position `from`; false on time-out.
    bool wait_for(const std::string& what, std::size_t from = 0);
    // Reads on until the program has switched the terminal to raw mode.
    bool wait_raw();
    // Exit status, with the rest of the output read; -1 on time-out or signal.
    int finish();
    // What arrives within timeout_ms; false when nothing did.
    bool read_some(int timeout_ms);

    // The terminal's settings as the program sees them now, and at the start.
    termios settings() const;
    const termios& initial() const { return initial_; }
    pid_t pid() const { return pid_; }

    std::string output;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, slave_ = -1;
    termios initial_{};
};

} // namespace support
