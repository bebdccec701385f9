// The floor of `help`: the same bytes in one write (static and dynamic); the
// bytes are devcmd's own usage text, captured at build time.
#include <unistd.h>

extern const char help_bytes[];
extern const char help_bytes_end[];
__asm__(".section .rodata\n"
        ".global help_bytes\n.global help_bytes_end\n"
        "help_bytes:\n.incbin \"" HELP_FILE "\"\nhelp_bytes_end:\n"
        ".previous\n");

int main(void)
{
    (void)!write(1, help_bytes, help_bytes_end - help_bytes);
    return 0;
}
