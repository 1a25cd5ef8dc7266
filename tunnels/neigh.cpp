// Next-hop rewrite: count the frame on its neighbour, take the neighbour's
// MACs, apply the pseudowire interface's features, build the kind's headers
// in the headroom and leave through the neighbour's port.
//
// Neighbour records may be rewritten by the command thread while frames use
// them, so every field is read once, relaxed; a frame may see a neighbour
// half old and half new, never torn memory.
#include <cstddef>
#include <cstring>

#include "core/egress.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "tunnels/encap.h"
#include "tunnels/neighcmd.h"

namespace zelko {

namespace {

// Every frame to a neighbour takes its MACs: unrolled, twelve loads and
// twelve stores and no loop.
inline void copyMacs(unsigned char* to, const unsigned char* dmac, const unsigned char* smac) {
#pragma GCC unroll 6
    for (int i = 0; i < 6; i++) to[i] = rd(dmac[i]);
#pragma GCC unroll 6
    for (int i = 0; i < 6; i++) to[6 + i] = rd(smac[i]);
}

// Label i (1-based) of a label-stack neighbour.
inline uint32_t stackLabel(const neigh_entry& n, int i) {
    if (i == 1) return uint32_t(rd(n.trgPort));
    if (i == 2) return uint32_t(rd(n.srcPort));
    if (i <= 6) return rd(n.srcAddr[i - 3]);
    return rd(n.trgAddr[i - 7]);
}

}  // namespace

bool encap_plain(encap&, const neigh_entry&) { return true; }

bool encap_pppoe(encap& e, const neigh_entry& n) {
    uint32_t proto = pppProto(uint32_t(*e.ethertype));
    if (!proto) return false;
    bool bridged = *e.ethertype == 0x6558;
    int p = *e.ethPos;
    if (!headroom(e, (bridged ? 2 : 0) + 8)) return false;
    unsigned char* buf = e.buf;
    if (bridged) {
        // RFC 3518 bridged-frame header: no flags, MAC type 1 (802.3).
        put16(buf, p, 0x0001);
        p -= 2;
    }
    put16(buf, p, proto);
    // The session payload runs from the PPP protocol field to the frame end;
    // it has to fit the 16-bit length field.
    int len = kFrameStart + *e.frameLen - p;
    if (len < 2 || len > 0xFFFF) return false;
    p -= 6;
    put8(buf, p, 0x11);  // version 1, type 1
    put8(buf, p + 1, 0x00);  // session data
    put16(buf, p + 2, rd(n.session) & 0xFFFF);
    put16(buf, p + 4, uint32_t(len));
    p -= 2;
    put16(buf, p, 0x8864);
    *e.ethPos = p;
    *e.ethertype = 0x8864;
    return true;
}

bool encap_pwhe(encap& e, const neigh_entry& n) {
    if (!pushPseudowire(e, uint32_t(rd(n.srcPort)), uint32_t(rd(n.trgPort)))) return false;
    copyMacs(e.macs, n.outerDmac, n.outerSmac);
    return true;
}

bool encap_labels(encap& e, const neigh_entry& n) {
    int count = int32_t(rd(n.session));
    if (count < 1) return true;
    if (count > kMaxNeighLabels) count = kMaxNeighLabels;
    if (!headroom(e, 4 * count)) return false;
    // Over an MPLS frame the new labels continue the existing stack.
    bool bottom = *e.ethertype != 0x8847;
    // Label 1 sits next to the payload, over the old ethertype slot.
    int pos = *e.ethPos + 2;
    for (int i = 1; i <= count; i++) {
        pos -= 4;
        put32(e.buf, pos, labelEntry(stackLabel(n, i), i == 1 && bottom, 255));
    }
    pos -= 2;
    put16(e.buf, pos, 0x8847);
    *e.ethPos = pos;
    *e.ethertype = 0x8847;
    return true;
}

bool encap_pppwhe(encap& e, const neigh_entry& n) { return encap_pppoe(e, n) && encap_pwhe(e, n); }

// Row cmd: the builder of neighbour kind cmd and the outer headers it gets.
const neigh_kind neighKinds[16] = {
    {nullptr, outer::none},             // 0: no kind
    {encap_plain, outer::none},         // 1 neigh4, neigh6
    {encap_pppoe, outer::none},         // 2 pppoe
    {encap_gre, outer::ip},             // 3 gre4, gre6, mgre4, mgre6
    {encap_l2tp, outer::udpIp},         // 4 l2tp4, l2tp6
    {encap_ipip, outer::ip},            // 5 ipip4, ipip6
    {encap_esp, outer::ip},             // 6 ipsec4, ipsec6
    {encap_openvpn, outer::udpIp},      // 7 openvpn4, openvpn6
    {encap_wireguard, outer::udpIp},    // 8 wireguard4, wireguard6
    {encap_amt, outer::udpIp},          // 9 amt4, amt6
    {encap_gtp, outer::udpIp},          // 10 gtp4, gtp6
    {encap_l3tp, outer::ip},            // 11 l3tp4, l3tp6
    {encap_tmux, outer::ip},            // 12 tmux4, tmux6
    {encap_pwhe, outer::none},          // 13 pwhenei4, pwhenei6
    {encap_labels, outer::none},        // 14 labsnei
    {encap_pppwhe, outer::none},        // 15 pppwhe
};

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void send2neigh(packet_context* ctx, neigh_entry* neigh, int ethPos, int frameLen, int ethertype) {
    countFrame();
    sendNeigh(ctx, neigh, nullptr, ethPos, frameLen, ethertype);
}

void zelko::sendNeigh(packet_context* ctx, neigh_entry* neigh, port2vrf_entry* known, int ethPos, int frameLen,
                      int ethertype) {
    count(neigh, neigh->pack, neigh->byte, frameLen);
    unsigned char* buf = ctx->bufs[4];
    // The ethertype has to lie inside a frame that lies inside the buffer.
    if (!buf || uint32_t(frameLen) > uint32_t(ZELKO_BUF_SIZE - kFrameStart) ||
        uint32_t(ethPos) > uint32_t(kFrameStart + frameLen - 2))
        return;

    // The two MACs lie side by side in the record, and a stored neighbour
    // is never written in place (a change replaces the record), so they
    // come over as one block.
    static_assert(offsetof(neigh_entry, smac) == offsetof(neigh_entry, dmac) + 6);
    std::memcpy(ctx->macs, neigh->dmac, 12);

    int32_t port = rd(neigh->port);
    int32_t aclport = rd(neigh->aclport);
    // The entry the route's egress features found serves the port too when
    // the neighbour has one port for both (its key tells whose it is).
    port2vrf_entry* out = known && aclport == port && rd(known->port) == port ? known : nullptr;
    if (aclport != port && portLevel(ctx, aclport, ethPos, frameLen, ethertype) != 0) return;
    // The features may have taken or moved the frame.
    buf = ctx->bufs[4];
    if (!buf) return;

    // The kind's headers, from its row of the kind table; a kind without a
    // builder, or one that refuses the frame, discards it.
    if (rd(neigh->cmd) != kNeighPlain) {
        encap e{ctx, buf, ctx->macs, &ethPos, &frameLen, &ethertype, 0};
        if (!buildNeigh(e, *neigh)) return;
    }
    egressSend(ctx, port, out, ethPos, frameLen, ethertype);
}
