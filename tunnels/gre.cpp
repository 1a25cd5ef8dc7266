// The tunnels carried directly in IP: GRE (also multipoint), IP in IP,
// L3TP (an L2TPv3 session header over IP) and TMux. Each has its kind
// header on the sending side and its handler on the receiving side.
#include "core/pipeline.h"
#include "tunnels/decap.h"
#include "tunnels/neighcmd.h"
#include "tunnels/outer.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

constexpr int kMacRoom = 12;

// n bytes pushed in front of pos still leave the MACs room.
inline bool fits(int pos, int n) { return pos - n - kMacRoom >= 0; }

// GRE flags (RFC 2784, 2890): checksum, routing (RFC 1701), key, sequence.
constexpr uint32_t kGreChecksum = 0x8000;
constexpr uint32_t kGreRouting = 0x4000;
constexpr uint32_t kGreKey = 0x2000;
constexpr uint32_t kGreSeq = 0x1000;
constexpr uint32_t kGreVersion = 0x0007;

// PPP protocols with the high bit set are PPP's own control protocols.
constexpr bool pppControl(uint32_t proto) { return proto & 0x8000; }

}  // namespace

// ---- sending -------------------------------------------------------------

uint32_t buildGre(unsigned char* buf, int* pos, int ethertype) {
    int p = *pos;
    if (!fits(p, 2)) return 0;
    // No checksum, key or sequence number; the ethertype slot is the
    // protocol type, so every ethertype is carried.
    put16(buf, p, uint32_t(ethertype));
    put16(buf, p - 2, 0x0000);
    *pos = p - 2;
    return 47;
}

uint32_t buildIpip(unsigned char* buf, int* pos, int ethertype) {
    (void)buf;
    uint32_t proto = ipProto(uint32_t(ethertype));
    // The outer header is followed by the inner packet itself.
    if (proto) *pos += 2;
    return proto;
}

uint32_t buildL3tp(unsigned char* buf, int* pos, int ethertype, uint32_t session) {
    uint32_t ppp = pppProto(uint32_t(ethertype));
    if (!ppp) return 0;
    int p = *pos;
    bool bridged = ethertype == 0x6558;
    if (!fits(p, (bridged ? 2 : 0) + 4)) return 0;
    if (bridged) {
        put16(buf, p, 0x0001);  // bridged-frame header: no flags, MAC type 1
        p -= 2;
    }
    put16(buf, p, ppp);
    p -= 4;
    put32(buf, p, session);  // L2TPv3 session id; no cookie, no sublayer
    *pos = p;
    return 115;
}

uint32_t buildTmux(unsigned char* buf, int* pos, int frameLen, int ethertype) {
    uint32_t proto = ipProto(uint32_t(ethertype));
    if (!proto) return 0;
    int p = *pos - 2;  // the header takes the ethertype slot and two bytes more
    if (!fits(p, 0)) return 0;
    int len = kFrameStart + frameLen - p;
    if (len > 0xFFFF) return 0;
    put16(buf, p, uint32_t(len));
    put8(buf, p + 2, proto);
    put8(buf, p + 3, get8(buf, p) ^ get8(buf, p + 1) ^ proto);
    *pos = p;
    return 18;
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
