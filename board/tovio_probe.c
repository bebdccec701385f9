/* Issues each request of the control device once and prints what came back. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Sends a fixed series of requests to the control device and prints each result. Order matters:
   both pins get their direction first, and pin 28 is read only after pin 30 is driven high, so a
   wire between them shows in the value. */
struct gpio_arg { uint32_t pin, value; };

static void show(const char *what, int r)
{
    /* errno means something only after a failure, so success prints 0. */
    printf("%s r=%d errno=%d\n", what, r, r < 0 ? errno : 0);
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "/dev/tovio";
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    unsigned char boot[256];
    /* Bytes the device leaves alone stay 0xee, so an unwritten byte 255 prints as 238. */
    memset(boot, 0xee, sizeof boot);
    int r = ioctl(fd, 0x80046801, boot);
    uint16_t hi, lo;
    memcpy(&hi, boot + 28, 2);
    memcpy(&lo, boot + 100, 2);
    show("GET_BOOT_PARMS", r);
    printf("board_id=0x%x byte255=%u\n", (unsigned)hi << 16 | lo, boot[255]);

    struct gpio_arg g = {30, 0};
    show("GPIO_DIR_OUT 30 0", ioctl(fd, 0x4004680E, &g));
    g.pin = 28;
    show("GPIO_DIR_IN 28", ioctl(fd, 0x4004680D, &g));
    g.pin = 30; g.value = 1;
    show("GPIO_SET 30 1", ioctl(fd, 0x4004680C, &g));
    /* 7 is no pin level, so seeing it again means nothing was written back. */
    g.pin = 28; g.value = 7;
    r = ioctl(fd, 0x8004680B, &g);
    show("GPIO_GET 28", r);
    printf("pin=%u value=%u\n", g.pin, g.value);
    show("ICR_DAY 10", ioctl(fd, 0x40046831, 10));
    show("ICR_NIGHT 10", ioctl(fd, 0x40046832, 10));
    show("UNKNOWN 0x4004680F", ioctl(fd, 0x4004680F, &g));
    close(fd);
    return 0;
}
