// Small packet helpers shared with the host: flow hash, Internet checksum
// sum, MAC address text, and policer allowance from a configured rate.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "control/tokens.h"
#include "core/util.h"

using zelko::get16;
using zelko::get24;
using zelko::get32;

// One-byte flow hash of an Ethernet frame: MACs, VLAN id, and the IPv4/IPv6
// addresses, MPLS label or PPPoE session behind an optional SGT header. Only
// XOR is used, so both directions of a flow hash alike.
//
// There is no length argument: the reads sit at fixed offsets and go up to
// byte 65 (VLAN tag + SGT header + IPv6 addresses), so `frame` must have at
// least 66 readable bytes. Packet buffers always do (a frame starts 512 bytes
// into a 69632-byte buffer); bytes past a short frame only perturb the hash.
ZELKO_EXPORT unsigned int hashDataPacket(const unsigned char* frame) {
    uint32_t h = get32(frame, 0) ^ get32(frame, 4) ^ get32(frame, 8);
    uint32_t type = get16(frame, 12);
    int pay = 14;
    if (type == 0x8100) {
        h ^= get16(frame, 14) & 0xfff;
        type = get16(frame, 16);
        pay = 18;
    }
    if (type == 0x8909) {
        type = get16(frame, pay + 6);
        pay += 8;
    }
    switch (type) {
    case 0x0800:
        h ^= get32(frame, pay + 12) ^ get32(frame, pay + 16);
        break;
    case 0x86dd:
        for (int i = 8; i < 40; i += 4) h ^= get32(frame, pay + i);
        break;
    case 0x8847:
        h ^= get24(frame, pay) >> 4;
        break;
    case 0x8864:
        h ^= get16(frame, pay + 2);
        break;
    default:
        break;
    }
    uint32_t g = (h >> 16) ^ (h & 0xffff);
    return (g >> 8) ^ (g & 0xff);
}

// One's-complement sum of len bytes from pos, words taken in native order
// (so the inverted result is stored back as it is), folded to 16 bits and
// not inverted. A trailing odd byte counts as the low byte of a native word.
ZELKO_EXPORT int calcIPsum(const unsigned char* buf, int pos, int len, int sum) {
    // 64 bits so that a full 64 KB payload cannot overflow before the fold.
    int64_t s = sum;
    const unsigned char* p = buf + pos;
    for (; len >= 2; len -= 2, p += 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        s += w;
    }
    if (len == 1) s += *p;
    // A negative start sum (an incremental update) folds with its sign.
    s = (s >> 16) + (s & 0xffff);
    s = (s >> 16) + (s & 0xffff);
    while (s > 0xffff) s = (s >> 16) + (s & 0xffff);
    return int(s);
}

// Reads "xx:xx:xx:xx:xx:xx" as the MAC tokens of a command line are read;
// bytes after the first one that cannot be read keep their old value.
ZELKO_EXPORT void str2mac(unsigned char* mac, const char* text) {
    if (text) zelko::mac(text, mac);
}

ZELKO_EXPORT int mac2str(const unsigned char* mac, char* text) {
    zelko::macText t = zelko::mactext(mac);
    std::memcpy(text, t.s, sizeof t.s);
    return int(std::strlen(t.s));
}

// Bytes per 100 ms from "bytes" (token 3) per "interval" milliseconds
// (token 4). An interval that is zero, negative or not a number gives 0,
// which makes the policer drop what it meters.
ZELKO_EXPORT int64_t readRate(char** tokens) {
    if (!tokens || !tokens[3] || !tokens[4]) return 0;
    double bytes = std::strtod(tokens[3], nullptr);
    double interval = std::strtod(tokens[4], nullptr);
    if (!(interval > 0)) return 0;
    float rate = float(bytes * 100 / interval);
    if (std::isnan(rate)) return 0;
    // Beyond 64 bits the conversion is undefined: saturate instead.
    if (rate >= 9.2233720e18f) return INT64_MAX;
    if (rate <= -9.2233720e18f) return INT64_MIN;
    return int64_t(rate);
}
