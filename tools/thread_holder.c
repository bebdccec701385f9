/* thread_holder NAME COUNT: a process named NAME with COUNT threads (its main
 * thread included) that sleep until it is killed; prints its pid once all of
 * them exist.  taskShow's listings on the board and its benchmark use it. */
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

static void *hold(void *arg)
{
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

int main(int argc, char **argv)
{
    char *end = NULL;
    long count = argc == 3 ? strtol(argv[2], &end, 10) : 0;
    if (argc != 3 || *end != '\0' || count < 1) {
        fprintf(stderr, "usage: thread_holder NAME COUNT\n");
        return 2;
    }
    prctl(PR_SET_NAME, argv[1], 0, 0, 0);
    /* Small stacks: the benchmark holds ten thousand of them. */
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setstacksize(&at, PTHREAD_STACK_MIN > 65536 ? PTHREAD_STACK_MIN : 65536);
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    for (long i = 1; i < count; ++i) {
        pthread_t t;
        int e = pthread_create(&t, &at, hold, NULL);
        if (e != 0) {
            fprintf(stderr, "thread_holder: thread %ld: error %d\n", i, e);
            return 1;
        }
    }
    printf("%d\n", (int)getpid());
    fflush(stdout);
    for (;;)
        pause();
}
