/* board_threads NAME COUNT: a process named NAME with COUNT threads (its main
 * thread included) that sleep until killed; prints its pid when all are up. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

static void *sleeper(void *arg)
{
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: board_threads NAME COUNT\n");
        return 2;
    }
    int count = atoi(argv[2]);
    prctl(PR_SET_NAME, argv[1], 0, 0, 0);
    for (int i = 1; i < count; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, sleeper, NULL) != 0) {
            perror("pthread_create");
            return 1;
        }
    }
    printf("%d\n", (int)getpid());
    fflush(stdout);
    for (;;)
        pause();
}
