// The tunnels carried directly in IP: GRE (also multipoint), IP in IP,
// L3TP (an L2TPv3 session header over IP) and TMux. Each has its kind
// header on the sending side and its handler on the receiving side.
#include "core/pipeline.h"
#include "tunnels/decap.h"
#include "tunnels/encap.h"
#include "tunnels/neighcmd.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

// GRE flags (RFC 2784, 2890): checksum, routing (RFC 1701), key, sequence.
constexpr uint32_t kGreChecksum = 0x8000;
constexpr uint32_t kGreRouting = 0x4000;
constexpr uint32_t kGreKey = 0x2000;
constexpr uint32_t kGreSeq = 0x1000;
constexpr uint32_t kGreVersion = 0x0007;

// PPP protocols with the high bit set are PPP's own control protocols.
constexpr bool pppControl(uint32_t proto) { return proto & 0x8000; }

}  // namespace

// ---- sending (the slot at *e.ethPos holds the frame's ethertype) ----------

bool encap_gre(encap& e, const neigh_entry&) {
    if (!headroom(e, 4)) return false;
    const int slot = *e.ethPos;
    // No checksum, key or sequence number; the slot is the protocol type,
    // so every ethertype is carried.
    put16(e.buf, slot, uint32_t(*e.ethertype));
    put16(e.buf, slot - 2, 0x0000);
    *e.ethPos = slot - 4;
    e.proto = 47;
    return true;
}

bool encap_ipip(encap& e, const neigh_entry&) {
    // The outer header takes the slot: the inner packet follows it directly.
    e.proto = int(ipProto(uint32_t(*e.ethertype)));
    return e.proto != 0;
}

// PPP protocol over the slot (behind the bridged-frame header for 0x6558);
// returns the position of the protocol field, 0 when PPP cannot carry the
// ethertype or there is no room for it and n bytes of header in front.
int pushPpp(encap& e, int n) {
    const uint32_t ppp = pppProto(uint32_t(*e.ethertype));
    if (!ppp) return 0;
    const bool bridged = *e.ethertype == 0x6558;
    if (!headroom(e, n + 2 + (bridged ? 2 : 0))) return 0;
    int at = *e.ethPos;
    if (bridged) {
        put16(e.buf, at, 0x0001);  // bridged-frame header: no flags, MAC type 1
        at -= 2;
    }
    put16(e.buf, at, ppp);
    return at;
}

bool encap_l3tp(encap& e, const neigh_entry& n) {
    const int at = pushPpp(e, 4);
    if (!at) return false;
    put32(e.buf, at - 4, rd(n.session));  // L2TPv3 session id; no cookie, no sublayer
    *e.ethPos = at - 6;
    e.proto = 115;
    return true;
}

bool encap_tmux(encap& e, const neigh_entry&) {
    const uint32_t proto = ipProto(uint32_t(*e.ethertype));
    if (!proto || !headroom(e, 4)) return false;
    // The 4-byte header takes the slot and the two bytes before it.
    const int h = *e.ethPos - 2;
    const int len = kFrameStart + *e.frameLen - h;
    if (len > 0xFFFF) return false;
    put16(e.buf, h, uint32_t(len));
    put8(e.buf, h + 2, proto);
    put8(e.buf, h + 3, get8(e.buf, h) ^ get8(e.buf, h + 1) ^ proto);
    *e.ethPos = h - 2;
    e.proto = 18;
    return true;
}

// ---- receiving -----------------------------------------------------------

verdict decapGre(frame& f, int L, int32_t port) {
    if (!f.has(L, 4)) return truncated(L);
    const uint32_t flags = get16(f.buf, L);
    // Version 0 only; a routing field (RFC 1701) has no fixed length.
    if ((flags & kGreVersion) || (flags & kGreRouting)) return undeliverable(L);
    // Optional checksum (with its reserved word), key and sequence number
    // sit between the protocol type and the payload: the protocol type is
    // moved next to the payload, where the inner frame's ethertype belongs.
    int len = 4 + (flags & kGreChecksum ? 4 : 0) + (flags & kGreKey ? 4 : 0) + (flags & kGreSeq ? 4 : 0);
    if (!f.has(L, len)) return truncated(L);
    return inner(f, port, L + len - 2, get16(f.buf, L + 2));
}

verdict decapIpip(frame& f, int L, int32_t port, int32_t proto) {
    uint32_t type = ipProtoEthertype(uint32_t(proto));
    if (!type) return undeliverable(L);
    // The last two bytes of the outer header become the inner ethertype.
    return inner(f, port, L - 2, type);
}

verdict deliverPpp(frame& f, int h, int32_t port, int L) {
    if (!f.has(h, 1)) return truncated(L);
    // A protocol whose first byte is odd was sent compressed to one byte
    // (PFC); the uncompressed ones have an even first byte.
    const bool compressed = get8(f.buf, h) & 1;
    if (!compressed && !f.has(h, 2)) return truncated(L);
    const uint32_t ppp = compressed ? get8(f.buf, h) : get16(f.buf, h);
    const int at = compressed ? h - 1 : h;  // the two bytes the ethertype takes
    if (pppControl(ppp)) return punt();
    const uint32_t type = pppEthertype(ppp);
    if (!type) return undeliverable(L);
    if (type == 0x6558) {
        // The bridged-frame header behind the protocol becomes the ethertype.
        if (!f.has(at + 2, 2)) return truncated(L);
        return inner(f, port, at + 2, type);
    }
    return inner(f, port, at, type);
}

verdict decapL3tp(frame& f, int L, int32_t port) {
    if (!f.has(L, 4)) return truncated(L);
    // Session id 0 marks an L2TPv3 control message.
    if (get32(f.buf, L) == 0) return punt();
    return deliverPpp(f, L + 4, port, L);
}

verdict decapTmux(frame& f, int L, int32_t port) {
    if (!f.has(L, 4)) return truncated(L);
    const int len = int(get16(f.buf, L));
    if (len < 4 || len > f.end() - L) return undeliverable(L);
    // One segment is delivered; the frame ends where it does.
    f.frameLen = L + len - kFrameStart;
    const uint32_t type = ipProtoEthertype(get8(f.buf, L + 2));
    if (!type) return undeliverable(L);
    return inner(f, port, L + 2, type);
}

}  // namespace zelko
