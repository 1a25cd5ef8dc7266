// What the forwarding-rate senders share: the clock, MAC parsing and the
// minimum-size UDP/IPv4 test frame (flows differ in their UDP source port).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define FRAME 60

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int mac(const char* s, unsigned char* m) {
    return sscanf(s, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6;
}

static void buildFrame(unsigned char* f, const unsigned char* dst, const unsigned char* src, uint32_t sip, uint32_t dip,
                       int flow) {
    memset(f, 0, FRAME);
    memcpy(f, dst, 6);
    memcpy(f + 6, src, 6);
    f[12] = 0x08;
    unsigned char* ip = f + 14;
    ip[0] = 0x45;
    ip[3] = FRAME - 14;
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, &sip, 4);
    memcpy(ip + 16, &dip, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (uint32_t)ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    sum = ~sum & 0xffff;
    ip[10] = sum >> 8, ip[11] = sum & 0xff;
    unsigned char* udp = ip + 20;
    int sport = 10000 + flow;
    udp[0] = sport >> 8, udp[1] = sport & 0xff;
    udp[2] = 0x13, udp[3] = 0x89;  // 5001
    udp[5] = FRAME - 34;           // checksum 0: none
}
