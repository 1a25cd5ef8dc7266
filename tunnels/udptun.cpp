// The tunnels carried in UDP without encryption: L2TP (version 2 data
// messages carrying PPP), AMT (multicast data relayed over unicast) and
// GTP-U. Their control messages are the controller's.
#include "core/pipeline.h"
#include "tunnels/decap.h"
#include "tunnels/encap.h"
#include "tunnels/neighcmd.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

constexpr int kUdp = 8;

// L2TPv2 header flags.
constexpr uint32_t kL2tpControl = 0x8000;  // T: a control message
constexpr uint32_t kL2tpLength = 0x4000;   // L: length field present
constexpr uint32_t kL2tpSequence = 0x0800; // S: Ns and Nr present
constexpr uint32_t kL2tpOffset = 0x0200;   // O: offset size present
constexpr uint32_t kL2tpVersion = 0x000F;

constexpr uint32_t kAmtData = 6;  // multicast data message
constexpr uint32_t kGtpGpdu = 0xFF;
constexpr uint32_t kGtpOptional = 0x07;  // E, S, PN: the 4 optional bytes follow
constexpr uint32_t kGtpExtension = 0x04;

// Ethertype of an IP packet by its version nibble; 0 for anything else.
constexpr uint32_t ipVersionEthertype(uint32_t first) {
    switch (first >> 4) {
    case 4: return 0x0800;
    case 6: return 0x86DD;
    default: return 0;
    }
}

}  // namespace

// ---- sending (the slot at *e.ethPos holds the frame's ethertype) ----------

bool encap_l2tp(encap& e, const neigh_entry& n) {
    const int at = pushPpp(e, 10);
    if (!at) return false;
    const int h = at - 10;
    put16(e.buf, h, 0x0202);             // offset size present, version 2
    put32(e.buf, h + 2, rd(n.session));  // tunnel id, session id
    put16(e.buf, h + 6, 0x0000);         // offset size 0
    put16(e.buf, h + 8, 0xFF03);         // PPP address and control
    *e.ethPos = h - 2;
    e.proto = 17;
    return true;
}

bool encap_amt(encap& e, const neigh_entry&) {
    if (!headroom(e, 2)) return false;
    // Message type 6 and a reserved byte over the slot; the ethertype is not
    // examined.
    put16(e.buf, *e.ethPos, kAmtData << 8);
    *e.ethPos -= 2;
    e.proto = 17;
    return true;
}

bool encap_gtp(encap& e, const neigh_entry& n) {
    if (!headroom(e, 8)) return false;
    // The 8-byte header ends where the slot ended.
    const int h = *e.ethPos - 6;
    const int len = kFrameStart + *e.frameLen - (h + 8);
    if (len < 0 || len > 0xFFFF) return false;
    put8(e.buf, h, 0x30);  // version 1, GTP, no optional fields
    put8(e.buf, h + 1, kGtpGpdu);
    put16(e.buf, h + 2, uint32_t(len));
    put32(e.buf, h + 4, rd(n.session));  // TEID
    *e.ethPos = h - 2;
    e.proto = 17;
    return true;
}

// ---- receiving (L: the UDP header) ----------------------------------------

verdict decapL2tp(frame& f, int L, int32_t port) {
    const unsigned char* b = f.buf;
    int h = L + kUdp;
    if (!f.has(h, 1)) return truncated(L);
    if (get8(b, h) & (kL2tpControl >> 8)) return punt();
    if (!f.has(h, 2)) return truncated(L);
    const uint32_t flags = get16(b, h);
    if ((flags & kL2tpVersion) != 2) return undeliverable(L);
    // Flags, the optional length, tunnel and session ids, the optional
    // sequence numbers, the optional offset and its padding.
    h += 2 + (flags & kL2tpLength ? 2 : 0) + 4 + (flags & kL2tpSequence ? 4 : 0);
    if (flags & kL2tpOffset) {
        if (!f.has(h, 2)) return truncated(L);
        h += 2 + int(get16(b, h));
    }
    // PPP address and control may be left out (ACFC).
    if (!f.has(h, 2)) return truncated(L);
    if (get16(b, h) == 0xFF03) h += 2;
    return deliverPpp(f, h, port, L);
}

verdict decapAmt(frame& f, int L, int32_t port) {
    const int h = L + kUdp;
    if (!f.has(h, 1)) return truncated(L);
    // Discovery, advertisement, request, query and update: the controller's.
    if (get8(f.buf, h) != kAmtData) return punt();
    if (!f.has(h + 2, 1)) return truncated(L);
    const uint32_t type = ipVersionEthertype(get8(f.buf, h + 2));
    if (!type) return undeliverable(L);
    return inner(f, port, h, type);
}

verdict decapGtp(frame& f, int L, int32_t port) {
    const unsigned char* b = f.buf;
    const int h = L + kUdp;
    if (!f.has(h, 8)) return truncated(L);
    const uint32_t flags = get8(b, h);
    // GTP-U is version 1 with the protocol type bit set.
    if ((flags & 0xF0) != 0x30) return undeliverable(L);
    // Echo, error indication, end marker: path management for the controller.
    if (get8(b, h + 1) != kGtpGpdu) return puntLimited();
    int at = h + 8;
    if (flags & kGtpOptional) {
        // Sequence number, N-PDU number, next extension header type.
        if (!f.has(at, 4)) return truncated(L);
        uint32_t next = get8(b, at + 3);
        at += 4;
        // Extension headers: a length in 4-byte units, the content, the
        // type of the next one. Each moves on by 4 bytes at least.
        while ((flags & kGtpExtension) && next) {
            if (!f.has(at, 1)) return truncated(L);
            const int n = 4 * int(get8(b, at));
            if (n == 0) return undeliverable(L);
            if (!f.has(at, n)) return truncated(L);
            next = get8(b, at + n - 1);
            at += n;
        }
    }
    if (!f.has(at, 1)) return truncated(L);
    const uint32_t type = ipVersionEthertype(get8(b, at));
    if (!type) return undeliverable(L);
    // The ethertype goes over the last two bytes before the inner packet.
    return inner(f, port, at - 2, type);
}

}  // namespace zelko
