// The floor of taskShow: the same walk of /proc (each numbered directory's
// stat file, once into each process's task directory), the same lines
// through stdio, nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Lists processes and their threads from the stat files under /proc. walk runs at two depths: on
// /proc it prints each process and calls itself on that process's task directory, where it prints
// threads and goes no deeper. Rows are counted in the return value, but threads of processes named
// velmora go to main_count instead, and main adds the two for the total.
static int walk(const char* dir, int* main_count, unsigned skip, int top)
{
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    int rows = 0, mine = 0;
    struct dirent* e;
    while ((e = readdir(d))) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            printf("lstat fail\n");
            continue;
        }
        if (!S_ISDIR(st.st_mode) || e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        unsigned id = strtoul(e->d_name, 0, 10);
        // The main thread's id equals the process id, so its row is already printed.
        if (id == skip)
            continue;
        char path[64], text[128], name[16] = {0};
        snprintf(path, sizeof path, "%s/%u/stat", dir, id);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n < 0)
            continue;
        text[n] = 0;
        // A name may hold parentheses itself, so it ends at the last one: "12 (a)b) S 1" gives
        // "a)b".
        char* cp = strrchr(text, ')');
        if (!cp)
            continue;
        *cp = 0;
        char* op = strchr(text, '(');
        if (!op)
            continue;
        size_t len = cp - op - 1;
        // At most 15 bytes are copied, so the zeroed array keeps its terminator.
        memcpy(name, op + 1, len > 15 ? 15 : len);
        const char* f = cp + 1;
        if (*f)
            ++f;
        char state = *f;
        // In " S 1", f stands on S and strtoul skips the blank to read 1.
        unsigned parent = strtoul(f + 1, 0, 10);
        printf("%4u  %4u     %c    %s\n", id, parent, state, name);
        ++rows;
        if (!top)
            continue;
        snprintf(path, sizeof path, "%s/%u/task", dir, id);
        int sub = walk(path, 0, id, 0);
        // The process may have exited since its own row was printed, so a failed open only costs
        // its threads.
        if (sub == -1)
            printf("open dir = %s failed.", path);
        else if (strcmp(name, "velmora") == 0)
            mine += sub;
        else
            rows += sub;
    }
    closedir(d);
    if (main_count)
        *main_count = mine;
    return rows;
}

int main(void)
{
    printf(" tid   pid   stat   name\n");
    int mine = 0;
    int rows = walk("/proc", &mine, 0xFFFFFFFFu, 1);
    if (rows <= 0)
        printf("The command taskShow exec failed.");
    else
        printf("dev_pthread total num = %d,velmora_pthread num = %d\n", rows + mine, mine);
    return 0;
}
