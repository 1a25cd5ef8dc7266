// The outer headers every tunnel kind shares, and the placeholders of the
// tunnel kinds not built yet.
#include "tunnels/encap.h"

#include <cstring>

#include "tunnels/neighcmd.h"

// Builds the outer headers of a tunnelled frame from the inside out, each one placed directly in
// front of what is already there. buildNeigh lets the neighbour's kind write its own header, then
// adds UDP if the kind wants it, and IP last. The position in e.ethPos links the steps: a new
// header ends over the old ethertype slot and moves the position down. The encap functions at the
// end are weak, so a strong definition linked in from elsewhere replaces them.
#define ZELKO_PLACEHOLDER [[gnu::weak]]

namespace zelko {

namespace {

// One's complement sum of the 16-bit words of n bytes at p.
uint32_t sum16(const unsigned char* b, int p, int n) {
    // n must be even, or the last step reads one byte too far.
    uint32_t s = 0;
    for (int i = 0; i < n; i += 2) s += get16(b, p + i);
    return s;
}

// One round may not be enough: 0x1FFFF folds to 0x10000 and only then to 1.
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(s);
}

}  // namespace

bool pushPseudowire(encap& e, uint32_t outerLabel, uint32_t innerLabel) {
    // Inner MACs (12), two labels (8), the outer ethertype (2).
    if (!headroom(e, 20)) return false;
    unsigned char* buf = e.buf;
    // The MACs go directly before the inner ethertype, making the inner frame complete Ethernet
    // again. In front of them come the inner label, the outer label and the new ethertype.
    const int at = *e.ethPos - 12;
    std::memmove(buf + at, e.macs, 12);
    put32(buf, at - 4, labelEntry(innerLabel, true, 255));
    put32(buf, at - 8, labelEntry(outerLabel, false, 255));
    put16(buf, at - 10, 0x8847);
    *e.ethPos = at - 10;
    *e.ethertype = 0x8847;
    return true;
}

bool pushUdp(encap& e, uint32_t sport, uint32_t dport) {
    if (!headroom(e, 8)) return false;
    // The header ends where the payload starts: over the ethertype slot.
    const int h = *e.ethPos + 2 - 8;
    // Counted from the header to the frame's end. With ethPos 100 and the end at 602, h is 94 and
    // the length 508: 500 bytes of payload and 8 of header.
    const int len = kFrameStart + *e.frameLen - h;
    if (len > 0xFFFF) return false;
    put16(e.buf, h, sport & 0xFFFF);
    put16(e.buf, h + 2, dport & 0xFFFF);
    put16(e.buf, h + 4, uint32_t(len));
    put16(e.buf, h + 6, 0);
    *e.ethPos = h - 2;
    // Tells the IP header what follows. No ethertype is written here, because that slot is covered
    // by the IP header pushed next.
    e.proto = 17;
    return true;
}

bool pushIpv4(encap& e, uint32_t src, uint32_t dst, int proto) {
    if (!headroom(e, 20)) return false;
    const int h = *e.ethPos + 2 - 20;
    const int total = kFrameStart + *e.frameLen - h;
    if (total > 0xFFFF) return false;
    unsigned char* b = e.buf;
    put32(b, h, 0x45000000u | uint32_t(total));
    put32(b, h + 4, 0);  // identification 0, DF clear, offset 0
    put16(b, h + 8, 0xFF00u | (uint32_t(proto) & 0xFF));
    // The checksum field must be zero while the header is summed below.
    put16(b, h + 10, 0);
    put32(b, h + 12, src);
    put32(b, h + 16, dst);
    put16(b, h + 10, uint16_t(~fold(sum16(b, h, 20))));
    *e.ethPos = h - 2;
    put16(b, *e.ethPos, 0x0800);
    *e.ethertype = 0x0800;
    return true;
}

bool pushIpv6(encap& e, const uint32_t src[4], const uint32_t dst[4], int proto) {
    if (!headroom(e, 40)) return false;
    const int h = *e.ethPos + 2 - 40;
    // Unlike the IPv4 total, the IPv6 length leaves out the 40-byte header itself.
    const int payload = kFrameStart + *e.frameLen - (h + 40);
    if (payload > 0xFFFF) return false;
    unsigned char* b = e.buf;
    put32(b, h, 0x60000000u);
    put16(b, h + 4, uint32_t(payload));
    put8(b, h + 6, uint32_t(proto));
    put8(b, h + 7, 255);
    for (int i = 0; i < 4; i++) {
        put32(b, h + 8 + 4 * i, src[i]);
        put32(b, h + 24 + 4 * i, dst[i]);
    }
    *e.ethPos = h - 2;
    put16(b, *e.ethPos, 0x86DD);
    *e.ethertype = 0x86DD;
    return true;
}

bool pushIp(encap& e, int32_t layer3, const uint32_t src[4], const uint32_t dst[4], int proto) {
    return layer3 == 1 ? pushIpv4(e, src[0], dst[0], proto) : pushIpv6(e, src, dst, proto);
}

// False may come after some headers are written and ethPos has moved, so the frame cannot be sent
// or built again as it stands.
bool buildNeigh(encap& e, const neigh_entry& n) {
    // Read once, so the value checked against the table is also the one that indexes it.
    int32_t cmd = rd(n.cmd);
    if (cmd < 0 || cmd >= int32_t(std::size(neighKinds))) return false;
    const neigh_kind& k = neighKinds[cmd];
    if (!k.build) return false;
    // Cleared for each frame; a kind wrapped in IP without UDP has to set its protocol number in
    // its builder.
    e.proto = 0;
    if (!k.build(e, n)) return false;
    if (k.wrap == outer::none) return true;
    if (k.wrap == outer::udpIp && !pushUdp(e, uint32_t(rd(n.srcPort)), uint32_t(rd(n.trgPort)))) return false;
    uint32_t src[4], dst[4];
    for (int i = 0; i < 4; i++) {
        src[i] = rd(n.srcAddr[i]);
        dst[i] = rd(n.trgAddr[i]);
    }
    return pushIp(e, rd(n.layer3), src, dst, e.proto);
}

ZELKO_PLACEHOLDER bool encap_gre(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_l2tp(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_ipip(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_esp(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_openvpn(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_wireguard(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_amt(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_gtp(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_l3tp(encap&, const neigh_entry&) { return false; }
ZELKO_PLACEHOLDER bool encap_tmux(encap&, const neigh_entry&) { return false; }

}  // namespace zelko
