#pragma once

#include <cstdint>

// taskShow: thread listing from /proc. Returns 0.
int taskShow();

// The listing over any /proc-style directory (taskShow uses "/proc").
int task_show_at(const char* dir);

// No entry to skip: the top level of the walk.
inline constexpr std::uint32_t task_no_skip = 0xFFFFFFFFu;

// Lists the numbered directories of dir, descending once into each process's
// task directory. Returns the rows printed plus those of non-velmora descents,
// or -1 when dir cannot be opened (nothing printed, *main_count_out untouched).
int task_walk(const char* dir, int* main_count_out, std::uint32_t skip_id);
