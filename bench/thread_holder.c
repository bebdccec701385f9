// A process that holds N threads (besides its main one) until its standard
// input ends, so that /proc has a known, large task directory to list.
//   bench_thread_holder N      prints "ready" once all threads exist
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void* hold(void* arg)
{
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

int main(int argc, char** argv)
{
    long n = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setstacksize(&at, PTHREAD_STACK_MIN > 65536 ? PTHREAD_STACK_MIN : 65536);
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    for (long i = 0; i < n; ++i) {
        pthread_t t;
        int e = pthread_create(&t, &at, hold, NULL);
        if (e != 0) {
            fprintf(stderr, "bench_thread_holder: thread %ld: error %d\n", i, e);
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
