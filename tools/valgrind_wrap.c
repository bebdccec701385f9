/* valgrind_wrap: stands in for a program P of a build (P itself moved to
 * P.real) and starts P.real under valgrind with the argv[0] it was given,
 * through a link of that name: devcmd picks its command by argv[0].
 * P.vg holds the scratch folder for those links (first line) and valgrind's
 * arguments, one a line.  scripts/valgrind installs it and removes the
 * scratch folder it made. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { max_args = 64 };

static int fail(const char *what)
{
    fprintf(stderr, "valgrind_wrap: %s: %s\n", what, strerror(errno));
    return 126;
}

/* mkdir -p of the folders of a relative path, inside the current folder. */
static int make_parents(const char *path)
{
    char buf[PATH_MAX];
    if (snprintf(buf, sizeof buf, "%s", path) >= (int)sizeof buf)
        return -1;
    for (char *p = strchr(buf, '/'); p; p = strchr(p + 1, '/')) {
        *p = '\0';
        if (buf[0] && mkdir(buf, 0700) != 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    return 0;
}

int main(int argc, char **argv)
{
    char self[PATH_MAX], real[PATH_MAX + 8], conf[PATH_MAX + 8];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return fail("/proc/self/exe");
    self[n] = '\0';
    snprintf(real, sizeof real, "%s.real", self);
    snprintf(conf, sizeof conf, "%s.vg", self);

    FILE *f = fopen(conf, "re");
    if (!f)
        return fail(conf);
    char *lines[max_args + 1];
    int nl = 0;
    size_t cap = 0;
    char *line = NULL;
    while (nl < max_args && getline(&line, &cap, f) > 0) {
        line[strcspn(line, "\n")] = '\0';
        lines[nl++] = line;
        line = NULL;
        cap = 0;
    }
    fclose(f);
    if (nl < 1) {
        fprintf(stderr, "valgrind_wrap: %s: no scratch folder\n", conf);
        return 126;
    }

    char dir[PATH_MAX];
    if (snprintf(dir, sizeof dir, "%s/run.XXXXXX", lines[0]) >= (int)sizeof dir || !mkdtemp(dir))
        return fail("scratch folder");
    if (chdir(dir) != 0)
        return fail(dir);
    const char *name = argv[0][0] ? argv[0] : "unnamed";
    if (name[0] == '/')
        name = strrchr(name, '/') + 1;
    if (make_parents(name) != 0 || symlink(real, name) != 0)
        return fail(name);
    if (!strchr(name, '/')) {
        const char *path = getenv("PATH");
        char *with_dir = NULL;
        if (asprintf(&with_dir, "%s:%s", dir, path ? path : "/usr/bin:/bin") < 0)
            return fail("PATH");
        setenv("PATH", with_dir, 1);
    }

    char **args = calloc((size_t)nl + (size_t)argc + 2, sizeof *args);
    if (!args)
        return fail("arguments");
    int k = 0;
    args[k++] = "valgrind";
    for (int i = 1; i < nl; ++i)
        args[k++] = lines[i];
    args[k++] = (char *)name;
    for (int i = 1; i < argc; ++i)
        args[k++] = argv[i];
    execvp("valgrind", args);
    return fail("valgrind") + 1;
}
