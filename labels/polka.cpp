// PolKA and multipath PolKA: the node polynomials, the index lists and the
// stage.
//
// A core router divides the packet's 128-bit route id by its own node
// polynomial; the remainder names the output (PolKA) or, read as a bit map,
// every output that gets a copy (multipath PolKA). The division is a CRC-16
// over the route id with the table the command precomputed for the port, so
// a frame costs 14 table lookups.
#include "labels/polka.h"

#include <cstring>

#include "control/command.h"
#include "core/context.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "ip/route.h"
#include "tables/table.h"
#include "tunnels/neigh.h"

namespace zelko {

namespace {

constexpr int kHeader = 20;        // type, TTL, ethertype, route id
constexpr int kRouteId = 4;        // offset of the route id in the header
constexpr uint32_t kPolka = 0x8842;

// The route id modulo the node polynomial: the CRC of its first 14 bytes,
// folded with the last two.
uint32_t remainder(const uint32_t* table, const unsigned char* id) {
    uint32_t crc = 0;
    for (int i = 0; i < 14; i++) crc = ((crc << 8) & 0xFFFF) ^ (table[((crc >> 8) ^ id[i]) & 0xFF] & 0xFFFF);
    return crc ^ (uint32_t(id[14]) << 8 | id[15]);
}

// The payload after the header, dispatched on the header's ethertype as the
// same port.
verdict deliverLocal(frame& f, int p) {
    const int q = p + kHeader;
    if (q < 128 || q > 1024) return drop(p, reason::header_position);
    return redispatch(f, q - 2, get16(f.buf, p + 2));
}

// One copy per set bit k + 1 of r, to the neighbour of the k-th index
// record, while spare buffers last; bit 0 is this router.
verdict multipath(frame& f, vrf2rib_entry& vrf, uint32_t r, int p) {
    packet_context& ctx = *f.ctx;
    const int len = 2 + f.end() - p;
    tableView idx = viewOf(vrf.polkaIdx);
    for (int k = 0; k < idx.count && k < 15; k++) {
        if (!(r >> (k + 1) & 1)) continue;
        if (len > kMaxFrameLen || !readySpare(ctx)) break;
        auto& rec = *reinterpret_cast<polkaIdx_entry*>(idx.at(k));
        count(&rec, rec.pack, rec.byte, f.frameLen);
        auto* n = findWord<neigh_entry>(neigh_table, rd(rec.nexthop));
        if (!n) continue;
        const unsigned char* from = f.buf + p;
        nested(ctx, [&](packet_context& inner) {
            unsigned char* c = inner.bufs[4];
            put16(c, kFrameStart, kPolka);
            std::memcpy(c + kFrameStart + 2, from, size_t(len - 2));
            send2neigh(&inner, n, kFrameStart, len, int(kPolka));
        });
    }
    if (r & 1) return deliverLocal(f, p);
    return done();
}

}  // namespace

verdict polka_stage(frame& f, int p) {
    unsigned char* b = f.buf;
    if (!f.has(p, kHeader)) return drop(p, reason::truncated);
    const uint32_t ttl = b[p + 1];
    if (ttl < 2) return puntLimited();
    b[p + 1] = uint8_t(ttl - 1);
    const int32_t vrfId = rd(f.portEntry->vrf);
    const bool single = b[p] == 0;

    auto* vrf = findWord<vrf2rib_entry>(single ? vrf2rib4_table : vrf2rib6_table, vrfId);
    if (!vrf) return drop(p, reason::no_vrf);
    auto* node = findWord<polkaPoly_entry>(single ? polkaPoly_table : mpolkaPoly_table, f.curPort);
    if (!node) return drop(p, reason::polka);
    count(node, node->pack, node->byte, f.frameLen);
    const uint32_t r = remainder(node->crcTable, b + p + kRouteId);
    if (!single) return multipath(f, *vrf, r, p);

    if (r == 0) return deliverLocal(f, p);
    polkaIdx_entry key{};
    key.index = int32_t(r);
    polkaIdx_entry* rec = fastFind(vrf->polkaIdx, key);
    if (!rec) return drop(p, reason::polka);
    count(rec, rec->pack, rec->byte, f.frameLen);
    // The header travels on as it is, with its TTL one less.
    f.ethPos = p - 2;
    return toNeigh(f, rd(rec->nexthop), kPolka);
}

// ---- commands ---------------------------------------------------------------

namespace {

void polyCommand(cmd_args& a, hash_table& table) {
    polkaPoly_entry e{};
    e.port = a.num(2);
    crc16mktab(e.crcTable, a.num(3));
    if (a.del) del(table, e);
    else add(table, e);
}

void idxCommand(cmd_args& a, vrf2rib_entry* vrf) {
    polkaIdx_entry e{};
    e.index = a.num(2);
    e.nexthop = a.num(4);
    if (a.del) del(vrf->polkaIdx, e);
    else add(vrf->polkaIdx, e);
}

}  // namespace

void cmd_polkapoly(cmd_args& a) { polyCommand(a, polkaPoly_table); }
void cmd_mpolkapoly(cmd_args& a) { polyCommand(a, mpolkaPoly_table); }
void cmd_polkaidx(cmd_args& a) { idxCommand(a, vrf4(a.num(3))); }
void cmd_mpolkaidx(cmd_args& a) { idxCommand(a, vrf6(a.num(3))); }

}  // namespace zelko

// The CRC-16 table of polynomial g (initial value 0, no reflection, no final
// XOR; the x^16 term implicit): for 0x1021 the CRC-16/XMODEM table.
ZELKO_EXPORT void crc16mktab(uint32_t* table, int32_t poly) {
    const uint32_t g = uint32_t(poly) & 0xFFFF;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i << 8;
        for (int bit = 0; bit < 8; bit++) v = (v & 0x8000) ? (v << 1) ^ g : v << 1;
        table[i] = v & 0xFFFF;
    }
}
