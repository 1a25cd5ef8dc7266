// Outer UDP, IPv4 and IPv6 headers of every tunnel, and the head of a
// routed or UDP tunnel neighbour: kind header, UDP, outer IP.
#include "tunnels/outer.h"

#include "core/pipeline.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

constexpr int kMacRoom = 12;

// True when n more bytes and the two MACs still fit between the buffer start and pos.
inline bool fits(int pos, int n) { return pos - n - kMacRoom >= 0; }

}  // namespace

// Expects *pos at the first payload byte and leaves it at the UDP header, or untouched on failure.
// The length runs from the header to the frame end, so 100 payload bytes give 108.
bool pushUdp(unsigned char* buf, int* pos, int frameLen, uint32_t sport, uint32_t dport) {
    const int p = *pos - 8;
    if (!fits(p, 0)) return false;
    const int len = kFrameStart + frameLen - p;
    if (len > 0xFFFF) return false;
    put16(buf, p, sport & 0xFFFF);
    put16(buf, p + 2, dport & 0xFFFF);
    put16(buf, p + 4, uint32_t(len));
    put16(buf, p + 6, 0);  // no checksum
    *pos = p;
    return true;
}

// Layer3 1 builds IPv4 and any other value IPv6. Position and ethertype change only on success.
// proto has to fit one byte, since the IPv4 checksum adds it whole.
bool pushIp(unsigned char* buf, int* pos, int frameLen, int* ethertype, int32_t layer3, uint32_t proto,
            const uint32_t src[4], const uint32_t dst[4]) {
    const int end = kFrameStart + frameLen;
    if (layer3 == 1) {
        const int h = *pos - 20;
        // The extra 2 bytes are for the ethertype written right before the header.
        if (!fits(h, 2)) return false;
        const int total = end - h;
        if (total > 0xFFFF) return false;
        // Version and header length, length, identification 0, no flags, TTL 255.
        uint32_t sum = 0x4500 + uint32_t(total) + 0xFF00 + proto + (src[0] >> 16) + (src[0] & 0xFFFF) +
                       (dst[0] >> 16) + (dst[0] & 0xFFFF);
        // The sum stays below 0x70000, so the first fold can leave one more carry and the second
        // clears it. For example 0x15868 folds to 0x5869, and its complement 0xA796 is stored.
        sum = (sum >> 16) + (sum & 0xFFFF);
        sum = (sum >> 16) + (sum & 0xFFFF);
        put16(buf, h, 0x4500);
        put16(buf, h + 2, uint32_t(total));
        put32(buf, h + 4, 0);
        put8(buf, h + 8, 255);
        put8(buf, h + 9, proto);
        put16(buf, h + 10, ~sum & 0xFFFF);
        put32(buf, h + 12, src[0]);
        put32(buf, h + 16, dst[0]);
        put16(buf, h - 2, 0x0800);
        *pos = h - 2;
        *ethertype = 0x0800;
        return true;
    }
    const int h = *pos - 40;
    if (!fits(h, 2)) return false;
    // Unlike the IPv4 total, this length leaves out the header's own 40 bytes, so the 16-bit limit
    // applies to the payload alone.
    const int payload = end - (h + 40);
    if (payload > 0xFFFF) return false;
    put32(buf, h, 0x60000000);  // traffic class and flow label 0
    put16(buf, h + 4, uint32_t(payload));
    put8(buf, h + 6, proto);
    put8(buf, h + 7, 255);
    for (int i = 0; i < 4; i++) {
        put32(buf, h + 8 + 4 * i, src[i]);
        put32(buf, h + 24 + 4 * i, dst[i]);
    }
    put16(buf, h - 2, 0x86DD);
    *pos = h - 2;
    *ethertype = 0x86DD;
    return true;
}

// Headers go on from the inside out, because the UDP and IP lengths each cover what already lies
// behind them. The work is done on a local position, so a refusal leaves the caller's *ethPos as
// it was, though headroom bytes may already be overwritten.
bool encapTunnel(unsigned char* buf, int* ethPos, int frameLen, int* ethertype, const neigh_entry& n) {
    int pos = *ethPos;
    uint32_t proto;
    bool udp = false;
    switch (rd(n.cmd)) {
    case kNeighGre:
        proto = buildGre(buf, &pos, *ethertype);
        break;
    case kNeighIpip:
        proto = buildIpip(buf, &pos, *ethertype);
        break;
    case kNeighL3tp:
        proto = buildL3tp(buf, &pos, *ethertype, rd(n.session));
        break;
    case kNeighTmux:
        proto = buildTmux(buf, &pos, frameLen, *ethertype);
        break;
    case kNeighL2tp:
        proto = buildL2tp(buf, &pos, *ethertype, rd(n.session));
        udp = true;
        break;
    case kNeighAmt:
        proto = buildAmt(buf, &pos);
        udp = true;
        break;
    case kNeighGtp:
        proto = buildGtp(buf, &pos, frameLen, rd(n.session));
        udp = true;
        break;
    default:
        return false;
    }
    // A builder returns the protocol number for the IP header, for the UDP kinds too, and 0 when
    // it refuses the frame.
    if (!proto) return false;
    if (udp && !pushUdp(buf, &pos, frameLen, uint32_t(rd(n.srcPort)), uint32_t(rd(n.trgPort)))) return false;
    // Copied word by word through rd, as the command thread may change the record meanwhile; over
    // IPv4 only word 0 is used.
    uint32_t src[4], dst[4];
    for (int i = 0; i < 4; i++) {
        src[i] = rd(n.srcAddr[i]);
        dst[i] = rd(n.trgAddr[i]);
    }
    if (!pushIp(buf, &pos, frameLen, ethertype, rd(n.layer3), proto, src, dst)) return false;
    *ethPos = pos;
    return true;
}

}  // namespace zelko
