/* The plain-socket floor beside the Python exchange benchmark: two
 * processes on loopback with nothing but UDP sockets between them.
 *
 *   udp_floor rtt SIZE ROUNDS          round trips of one datagram; prints
 *                                      "rtt p50_us p99_us"
 *   udp_floor rate SIZE SECONDS        one process sends samples of SIZE bytes
 *                                      (in datagrams of at most 63000 bytes)
 *                                      as fast as it can, the other counts;
 *                                      prints "rate samples_per_s bytes_per_s"
 *
 * Run inside a private network namespace (scripts/netns-run). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CHUNK 63000

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int udp_socket(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        perror("bind");
        exit(1);
    }
    return fd;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int rtt(size_t size, int rounds) {
    int a = udp_socket(0), b = udp_socket(0);
    struct sockaddr_in sa, sb;
    socklen_t len = sizeof sa;
    getsockname(a, (struct sockaddr*)&sa, &len);
    len = sizeof sb;
    getsockname(b, (struct sockaddr*)&sb, &len);
    char buf[65536];
    memset(buf, 7, sizeof buf);
    pid_t child = fork();
    if (child == 0) { /* echo */
        for (;;) {
            ssize_t n = recv(b, buf, sizeof buf, 0);
            if (n <= 0) _exit(0);
            sendto(b, buf, (size_t)n, 0, (struct sockaddr*)&sa, sizeof sa);
        }
    }
    double* t = malloc(sizeof(double) * (size_t)rounds);
    for (int i = -500; i < rounds; ++i) {
        double t0 = now_s();
        sendto(a, buf, size, 0, (struct sockaddr*)&sb, sizeof sb);
        recv(a, buf, sizeof buf, 0);
        if (i >= 0) t[i] = (now_s() - t0) * 1e6;
    }
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    qsort(t, (size_t)rounds, sizeof(double), cmp);
    printf("rtt %.1f %.1f\n", t[rounds / 2], t[rounds * 99 / 100]);
    return 0;
}

static int rate(size_t size, double seconds) {
    int rx = udp_socket(0);
    struct sockaddr_in srx;
    socklen_t len = sizeof srx;
    getsockname(rx, (struct sockaddr*)&srx, &len);
    pid_t child = fork();
    if (child == 0) { /* source */
        int tx = udp_socket(0);
        static char buf[65536];
        memset(buf, 1, sizeof buf);
        for (;;) {
            for (size_t off = 0; off < size || off == 0; off += CHUNK) {
                size_t n = size - off < CHUNK ? size - off : CHUNK;
                sendto(tx, buf, n, 0, (struct sockaddr*)&srx, sizeof srx);
                if (size == 0) break;
            }
        }
    }
    static char buf[65536];
    struct timeval tv = {1, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    /* Count from the first datagram on for `seconds`. */
    recv(rx, buf, sizeof buf, 0);
    double t0 = now_s(), end = t0 + seconds;
    unsigned long long bytes = 0;
    while (now_s() < end) {
        ssize_t n = recv(rx, buf, sizeof buf, 0);
        if (n > 0) bytes += (unsigned long long)n;
    }
    double dt = now_s() - t0;
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    printf("rate %.0f %.0f\n", size ? bytes / (double)size / dt : 0.0, bytes / dt);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s rtt SIZE ROUNDS | rate SIZE SECONDS\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "rtt") == 0) return rtt((size_t)atol(argv[2]), atoi(argv[3]));
    if (strcmp(argv[1], "rate") == 0) return rate((size_t)atol(argv[2]), atof(argv[3]));
    return 2;
}
