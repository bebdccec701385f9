// The usage text and the lines a refusal prints before the run ends.
#pragma once

// The usage text in one write, after what stdio holds; write_usage where
// nothing was printed before.
void print_usage();
void write_usage();

// What a refusal prints: lead, then the usage text when usage is set, then
// tail (each text a whole line or lines); status is the run's exit status.
struct refusal {
    const char* lead;
    bool usage;
    const char* tail;
    int status;
};

inline constexpr refusal usage_only(int status) { return {nullptr, true, nullptr, status}; }
inline constexpr refusal line_only(const char* line, int status) { return {line, false, nullptr, status}; }

// Prints the refusal; returns its status.
int refuse(const refusal& r);
