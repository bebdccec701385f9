// The floor of one devcmd exchange: the same request bytes, the same
// socket/connect/write/recv/close, nothing else. Built static and dynamic.
//   floor_client CODE PARAM [STRING...]   (PARAM and strings as devcmd sends them)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned char* put_be32(unsigned char* p, unsigned v)
{
    p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v;
    return p + 4;
}

int main(int argc, char** argv)
{
    static unsigned char req[512];
    static char reply[4096];
    if (argc < 3)
        return 2;
    unsigned char* p = req + 12;
    for (int i = 3; i < argc; ++i) {
        size_t n = strlen(argv[i]);
        if (n > sizeof req - 16 - (size_t)(p - req))
            return 2;
        p = put_be32(p, 4 + n);
        memcpy(p, argv[i], n);
        p += n;
    }
    unsigned len = p - req;
    put_be32(req, len);
    put_be32(req + 4, strtoul(argv[1], 0, 10));
    put_be32(req + 8, strtoul(argv[2], 0, 10));

    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(7001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0)
        return 1;
    (void)!write(s, req, len);
    ssize_t got;
    while ((got = recv(s, reply, sizeof reply, 0)) > 0)
        (void)!write(1, reply, strnlen(reply, got));
    (void)!write(1, "\n", 1);
    close(s);
    return 0;
}
