/*
 * Turns addresses held as host-order words into text by first laying them out as network-order
 * bytes; the signed IPv6 and split MAC forms only convert their words and hand over to the other
 * overload.
 */
#include "core/text.h"

#include <arpa/inet.h>

#include <cstdio>

#include "core/util.h"

namespace zelko {

namespace {
void putWord(unsigned char* b, uint32_t w) { put32(b, 0, w); }
}  // namespace

addrText ip4text(uint32_t addr) {
    addrText t{};
    unsigned char b[4];
    putWord(b, addr);
    inet_ntop(AF_INET, b, t.s, sizeof t.s);
    return t;
}

addrText ip6text(const uint32_t words[4]) {
    addrText t{};
    unsigned char b[16];
    // Each word is loaded separately, so text made during an update can mix old and new words.
    for (int i = 0; i < 4; i++) putWord(b + 4 * i, rd(words[i]));
    inet_ntop(AF_INET6, b, t.s, sizeof t.s);
    return t;
}

addrText ip6text(const int32_t words[4]) {
    uint32_t w[4];
    for (int i = 0; i < 4; i++) w[i] = uint32_t(rd(words[i]));
    return ip6text(w);
}

macText mactext(const unsigned char mac[6]) {
    macText t{};
    // Twelve digits, five colons and the NUL fill the 18 bytes exactly.
    std::snprintf(t.s, sizeof t.s, "%02x:%02x:%02x:%02x:%02x:%02x", rd(mac[0]), rd(mac[1]), rd(mac[2]),
                  rd(mac[3]), rd(mac[4]), rd(mac[5]));
    return t;
}

macText mactext(int32_t macHigh, uint32_t macLow) {
    unsigned char b[6];
    // For example, macHigh 0x0011 and macLow 0x22334455 give 00:11:22:33:44:55.
    put16(b, 0, uint32_t(macHigh));
    put32(b, 2, macLow);
    return mactext(b);
}

}  // namespace zelko
