// blast: sends minimum-size UDP/IPv4 frames out of a Linux interface as fast
// as AF_PACKET with sendmmsg allows, for the forwarding rate measurement.
// Flows differ in their UDP source port, so a receiver that spreads frames
// by flow hash has work for every queue.
//
// blast IFNAME DST_MAC SRC_MAC SRC_IP DST_IP SECONDS THREADS
// Prints the number of frames sent.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "sender.h"

#define BATCH 64

static unsigned char dst[6], src[6];
static uint32_t sip, dip;
static int ifindex;
static double seconds;

static void* run(void* arg) {
    long id = (long)arg;
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) return perror("socket"), (void*)0;
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    struct sockaddr_ll sll = {.sll_family = AF_PACKET, .sll_ifindex = ifindex, .sll_halen = 6};
    memcpy(sll.sll_addr, dst, 6);
    static __thread unsigned char frames[BATCH][FRAME];
    struct mmsghdr msg[BATCH];
    struct iovec iov[BATCH];
    for (int i = 0; i < BATCH; i++) {
        buildFrame(frames[i], dst, src, sip, dip, (int)(id * BATCH + i) % 256);
        iov[i] = (struct iovec){frames[i], FRAME};
        msg[i] = (struct mmsghdr){.msg_hdr = {.msg_name = &sll, .msg_namelen = sizeof sll, .msg_iov = &iov[i],
                                              .msg_iovlen = 1}};
    }
    long sent = 0;
    double end = now() + seconds;
    while (now() < end) {
        int r = sendmmsg(fd, msg, BATCH, 0);
        if (r > 0) sent += r;
    }
    close(fd);
    return (void*)sent;
}

int main(int argc, char** argv) {
    if (argc != 8 || !mac(argv[2], dst) || !mac(argv[3], src) || inet_pton(AF_INET, argv[4], &sip) != 1 ||
        inet_pton(AF_INET, argv[5], &dip) != 1) {
        fprintf(stderr, "usage: blast IFNAME DST_MAC SRC_MAC SRC_IP DST_IP SECONDS THREADS\n");
        return 2;
    }
    ifindex = (int)if_nametoindex(argv[1]);
    seconds = atof(argv[6]);
    int threads = atoi(argv[7]);
    if (!ifindex || threads < 1 || threads > 64) return fprintf(stderr, "blast: bad interface or threads\n"), 2;
    pthread_t t[64];
    for (long i = 0; i < threads; i++) pthread_create(&t[i], NULL, run, (void*)i);
    long total = 0;
    for (int i = 0; i < threads; i++) {
        void* r;
        pthread_join(t[i], &r);
        total += (long)r;
    }
    printf("%ld\n", total);
    return 0;
}
