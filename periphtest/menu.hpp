// The menu, the console line reader and the loop that runs the tests.
#pragma once

struct test_item {
    const char* name;
    unsigned char key;
    void (*handler)();
};

// 17 rows and the end row {nullptr, 0xFF, nullptr}.
extern const test_item test_items[18];

void print_menu();

// How a line ended.  The menu loop uses it to stop on a console that has
// gone away; the key buffer keeps whatever the failed call read.
enum class line_status { complete, read_failed, input_ended };
struct line_result {
    line_status status;
    int bytes_read; // bytes read in this call, erasures included
};

line_result readline(char* buf, int maxlen);

void signal_handler(int sig);

// Pin map, signal handlers, banner, BUILD line and menu.
void startup();

// Prompt, read a key, run its row; returns the exit status.
int menu_loop(const test_item* items = test_items);
