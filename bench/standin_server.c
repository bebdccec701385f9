// A stand-in command server for timing: one thread, accept, read one whole
// request, write a short reply, close. It must cost little and the same for
// every client it serves.
//   bench_standin_server [REPLY]     prints "ready" once listening
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* reply = argc > 1 ? argv[1] : "ip:192.168.1.10 mask:255.255.255.0 gateway:192.168.1.1";
    size_t reply_len = strlen(reply);
    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(7001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 128) != 0) {
        perror("bench_standin_server: 127.0.0.1:7001");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        int c = accept(ls, NULL, NULL);
        if (c < 0)
            continue;
        unsigned char buf[512];
        size_t have = 0, want = 12;
        while (have < want && have < sizeof buf) {
            ssize_t n = read(c, buf + have, sizeof buf - have);
            if (n <= 0)
                break;
            have += n;
            if (have >= 4) {
                want = (size_t)buf[0] << 24 | buf[1] << 16 | buf[2] << 8 | buf[3];
                if (want < 12) want = 12;
            }
        }
        (void)!write(c, reply, reply_len);
        close(c);
    }
}
