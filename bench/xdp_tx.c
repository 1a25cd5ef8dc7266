// xdp_tx: sends minimum-size UDP/IPv4 frames out of one queue of a Linux
// interface through an AF_XDP socket as fast as the kernel takes them, from
// one thread. Nothing is received or forwarded, so the rate is the ceiling
// of an xdp: port's transmit on that interface: in copy mode (veth) the
// kernel builds and sends an skb per frame inside the kick.
//
// xdp_tx IFNAME DST_MAC SRC_MAC SRC_IP DST_IP SECONDS
// Prints the number of frames the kernel completed.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_xdp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <xdp/xsk.h>

#include "sender.h"

#define FRAMES 4096
#define CHUNK 4096
#define RING 256

#ifndef XDP_MAX_TX_SKB_BUDGET
#define XDP_MAX_TX_SKB_BUDGET 9
#endif

int main(int argc, char** argv) {
    unsigned char dst[6], src[6];
    uint32_t sip, dip;
    if (argc != 7 || !mac(argv[2], dst) || !mac(argv[3], src) || inet_pton(AF_INET, argv[4], &sip) != 1 ||
        inet_pton(AF_INET, argv[5], &dip) != 1) {
        fprintf(stderr, "usage: xdp_tx IFNAME DST_MAC SRC_MAC SRC_IP DST_IP SECONDS\n");
        return 2;
    }
    double seconds = atof(argv[6]);
    unsigned char* mem = mmap(NULL, (size_t)FRAMES * CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return perror("xdp_tx: mmap"), 1;
    for (int i = 0; i < FRAMES; i++) buildFrame(mem + (size_t)i * CHUNK, dst, src, sip, dip, i % 256);
    struct xsk_ring_prod fill, tx;
    struct xsk_ring_cons comp;
    struct xsk_umem* umem;
    struct xsk_socket* xsk;
    struct xsk_umem_config uc = {.fill_size = RING, .comp_size = 2 * RING, .frame_size = CHUNK};
    int rc = xsk_umem__create(&umem, mem, (size_t)FRAMES * CHUNK, &fill, &comp, &uc);
    if (rc) return fprintf(stderr, "xdp_tx: AF_XDP memory: %s\n", strerror(-rc)), 1;
    struct xsk_socket_config cfg = {.tx_size = RING,
                                    .libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD,
                                    .bind_flags = XDP_USE_NEED_WAKEUP};
    rc = xsk_socket__create(&xsk, argv[1], 0, umem, NULL, &tx, &cfg);
    if (rc) return fprintf(stderr, "xdp_tx: AF_XDP socket on %s: %s\n", argv[1], strerror(-rc)), 1;
    int fd = xsk_socket__fd(xsk);
    int budget = RING;
    setsockopt(fd, SOL_XDP, XDP_MAX_TX_SKB_BUDGET, &budget, sizeof budget);
    unsigned next = 0;
    long done = 0;
    double end = now() + seconds;
    while (now() < end) {
        uint32_t idx;
        unsigned n = xsk_ring_prod__reserve(&tx, RING / 4, &idx);
        for (unsigned i = 0; i < n; i++, next++) {
            struct xdp_desc* d = xsk_ring_prod__tx_desc(&tx, idx + i);
            d->addr = (uint64_t)(next % FRAMES) * CHUNK;
            d->len = FRAME;
            d->options = 0;
        }
        xsk_ring_prod__submit(&tx, n);
        if (xsk_ring_prod__needs_wakeup(&tx) && sendto(fd, NULL, 0, MSG_DONTWAIT, NULL, 0) < 0 && errno != EAGAIN &&
            errno != EBUSY && errno != ENOBUFS)
            return perror("xdp_tx: sendto"), 1;
        unsigned c = xsk_ring_cons__peek(&comp, 2 * RING, &idx);
        xsk_ring_cons__release(&comp, c);
        done += c;
    }
    xsk_socket__delete(xsk);
    xsk_umem__delete(umem);
    printf("%ld\n", done);
    return 0;
}
