// Times whole processes, interleaved: round r runs A, B, C ... once each, so
// drift on a shared machine falls on every command alike.
//
//   bench_interleave [-n runs] [-w warmup] -- LABEL PATH ARGV0 [ARG...] [-- LABEL PATH ARGV0 ...]
//
// ARGV0 is what the program sees as argv[0] (devcmd picks its command by it).
// Children get /dev/null as stdin and stdout. One line per command on stdout:
//   LABEL median_wall_us p25_wall_us p75_wall_us median_cpu_us failures median_minor_faults
// and with -r, then one line per command of every run's wall time in order:
//   raw LABEL us us ...
//   rawcpu LABEL us us ...      (user + system time of the child)
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct cmd {
    const char* label;
    const char* path;
    char** argv;
    double* wall;
    double* cpu;
    double* faults;   // minor page faults of the child
    int failures;
};

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double quantile(double* v, int n, double q)
{
    qsort(v, n, sizeof *v, by_value);
    double pos = q * (n - 1);
    int i = (int)pos;
    return i + 1 < n ? v[i] + (v[i + 1] - v[i]) * (pos - i) : v[i];
}

static int run_once(struct cmd* c, posix_spawn_file_actions_t* fa, double* wall, double* cpu, double* faults)
{
    pid_t pid;
    double t0 = now_us();
    if (posix_spawn(&pid, c->path, fa, NULL, c->argv, environ) != 0)
        return -1;
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        return -1;
    *wall = now_us() - t0;
    *cpu = ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec;
    *faults = ru.ru_minflt;
    return WIFEXITED(status) ? 0 : -1;
}

int main(int argc, char** argv)
{
    int runs = 200, warmup = 10, raw = 0, optind = 1;
    // Options by hand: getopt would swallow the first "--".
    for (; optind < argc && strcmp(argv[optind], "--") != 0; ++optind) {
        if (strcmp(argv[optind], "-r") == 0)
            raw = 1;
        else if (strcmp(argv[optind], "-n") == 0 && optind + 1 < argc)
            runs = atoi(argv[++optind]);
        else if (strcmp(argv[optind], "-w") == 0 && optind + 1 < argc)
            warmup = atoi(argv[++optind]);
        else
            break;
    }
    if (runs < 1 || warmup < 0 || optind >= argc || strcmp(argv[optind], "--") != 0) {
        fprintf(stderr, "usage: bench_interleave [-r] [-n runs] [-w warmup] -- LABEL PATH ARGV0 [ARG...] [-- ...]\n");
        return 2;
    }

    struct cmd cmds[16];
    int ncmd = 0;
    for (int i = optind; i < argc;) {
        // argv[i] is "--"
        int j = i + 1;
        while (j < argc && strcmp(argv[j], "--") != 0) ++j;
        if (j - i - 1 < 3 || ncmd == 16) {
            fprintf(stderr, "bench_interleave: each command needs LABEL PATH ARGV0\n");
            return 2;
        }
        struct cmd* c = &cmds[ncmd++];
        c->label = argv[i + 1];
        c->path = argv[i + 2];
        c->argv = &argv[i + 3];
        argv[j < argc ? j : argc] = NULL; // ends this command's argv (argv[argc] is NULL already)
        c->wall = calloc(runs, sizeof(double));
        c->cpu = calloc(runs, sizeof(double));
        c->faults = calloc(runs, sizeof(double));
        c->failures = 0;
        i = j;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);

    double w, u, f;
    for (int r = 0; r < warmup; ++r)
        for (int k = 0; k < ncmd; ++k)
            run_once(&cmds[k], &fa, &w, &u, &f);
    for (int r = 0; r < runs; ++r)
        for (int k = 0; k < ncmd; ++k) {
            if (run_once(&cmds[k], &fa, &cmds[k].wall[r], &cmds[k].cpu[r], &cmds[k].faults[r]) != 0)
                cmds[k].failures++;
        }

    if (raw)
        for (int k = 0; k < ncmd; ++k) {
            printf("raw %s", cmds[k].label);
            for (int r = 0; r < runs; ++r)
                printf(" %.1f", cmds[k].wall[r]);
            printf("\nrawcpu %s", cmds[k].label);
            for (int r = 0; r < runs; ++r)
                printf(" %.1f", cmds[k].cpu[r]);
            printf("\n");
        }
    for (int k = 0; k < ncmd; ++k) {
        struct cmd* c = &cmds[k];
        double med = quantile(c->wall, runs, 0.5);
        double p25 = quantile(c->wall, runs, 0.25);
        double p75 = quantile(c->wall, runs, 0.75);
        double cpu = quantile(c->cpu, runs, 0.5);
        double faults = quantile(c->faults, runs, 0.5);
        printf("%s %.1f %.1f %.1f %.1f %d %.0f\n", c->label, med, p25, p75, cpu, c->failures, faults);
    }
    return 0;
}
