// NSH service chaining: the path entries, the stage and the push of an
// "nshconn" port.
//
// A path entry {SPI, SI} either rewrites the service path and sends the
// packet on (out of a port or to a neighbour, TTL one less), or ends the
// chain and hands the inner packet to the stage of its next protocol.
#include "labels/nsh.h"

#include <cstring>

#include "control/command.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "tables/table.h"

namespace zelko {

namespace {

constexpr int kBase = 8;  // base header and service path header
constexpr int kMacs = 12;
constexpr uint32_t kNsh = 0x894F;

enum : int32_t { kNshPort = 1, kNshLocal = 2, kNshNeigh = 3 };

// The word at p holds version, O bit, TTL (6 bits) and length (6 bits).
int ttlOf(const unsigned char* b, int p) { return int(get16(b, p) >> 6) & 0x3F; }

// The end of the chain: the inner packet after the whole NSH header, by
// next protocol.
verdict endOfChain(frame& f, const nsh_entry& e, int p) {
    const unsigned char* b = f.buf;
    const int words = b[p + 1] & 0x3F;
    // A length that does not cover the fields just read is no NSH header.
    if (words * 4 < kBase) return drop(p, reason::nsh);
    const int q = p + 4 * words;
    switch (b[p + 3]) {
        case 3:  // Ethernet: received again on the same port from its ethertype
            if (!f.has(q, kMacs + 2)) return drop(p, reason::truncated);
            return reenter(f, f.curPort, q + kMacs);
        case 1:
            if (!spendPass(f)) return drop(p, reason::pass_budget);
            return ipv4_stage(f, rd(e.vrf), q);
        case 2:
            if (!spendPass(f)) return drop(p, reason::pass_budget);
            return ipv6_stage(f, rd(e.vrf), q);
        case 5:
            if (!spendPass(f)) return drop(p, reason::pass_budget);
            return mpls_stage(f, q);
        default:
            // Nothing here speaks that protocol: discarded, not a fault.
            return done();
    }
}

// From the TTL check on: the header at p has passed the version check.
verdict pathStep(frame& f, int p) {
    unsigned char* b = f.buf;
    if (ttlOf(b, p) < 2) return puntLimited();
    const uint32_t path = get32(b, p + 4);
    f.ctx->hash ^= path;
    auto* e = static_cast<nsh_entry*>(lookupPair(nsh_table, int32_t(path >> 8), int32_t(path & 0xFF)));
    if (!e) return drop(p, reason::nsh);
    count(e, e->pack, e->byte, f.frameLen);
    switch (rd(e->cmd)) {
        case kNshPort:
            if (p < kMacs + 2) return drop(p, reason::no_headroom);
            put16(b, p, get16(b, p) - 0x40);
            put32(b, p + 4, rd(e->path));
            std::memcpy(f.ctx->macs, e->dmac, 6);
            std::memcpy(f.ctx->macs + 6, e->smac, 6);
            f.ethPos = p - 2;
            return toPort(f, rd(e->target), kNsh);
        case kNshNeigh:
            put16(b, p, get16(b, p) - 0x40);
            put32(b, p + 4, rd(e->path));
            f.ethPos = p - 2;
            return toNeigh(f, rd(e->target), kNsh);
        case kNshLocal:
            return endOfChain(f, *e, p);
        default:
            return drop(p, reason::nsh);
    }
}

}  // namespace

verdict nsh_stage(frame& f, int p) {
    if (!f.has(p, kBase)) return drop(p, reason::truncated);
    // Version other than 0, or the O bit: not ours to forward.
    if (f.buf[p] > 0x1F) return drop(p, reason::nsh);
    return pathStep(f, p);
}

// Port mode 6: the frame, as its received MACs, the current ethertype and
// what follows (tags in between fall away), goes into service path
// {target, target2} under a fresh NSH header of TTL 63.
verdict nshconn_stage(frame& f) {
    unsigned char* b = f.buf;
    const int p = f.ethPos + 2;
    const int h = p - 22;
    if (h < kMacs + 2) return drop(f, reason::no_headroom);
    std::memcpy(f.ctx->macs, b + kFrameStart, kMacs);
    std::memmove(b + p - 14, b + kFrameStart, kMacs);
    const port2vrf_entry& e = *f.portEntry;
    b[h] = 0x0F;
    b[h + 1] = 0xC2;
    b[h + 2] = 0x02;
    b[h + 3] = 0x03;
    put32(b, h + 4, uint32_t(rd(e.target)) * 256 + uint32_t(rd(e.target2)));
    return pathStep(f, h);
}

// ---- commands ---------------------------------------------------------------

namespace {

// The new SPI and SI combine without masking: an SI above 255 spills into
// the SPI, as the controller expects.
uint32_t pathWord(const cmd_args& a, int at) { return uint32_t(a.num(at)) * 256 | uint32_t(a.num(at + 1)); }

nsh_entry pathOf(const cmd_args& a, int32_t cmd) {
    nsh_entry e{};
    e.spi = a.num(2);
    e.si = a.num(3);
    e.cmd = cmd;
    return e;
}

void store(const cmd_args& a, const nsh_entry& e) {
    if (a.del) del(nsh_table, e);
    else add(nsh_table, e);
}

}  // namespace

void cmd_nshifc(cmd_args& a) {
    nsh_entry e = pathOf(a, kNshPort);
    e.target = a.num(4);
    a.mac(5, e.smac);
    a.mac(6, e.dmac);
    e.path = pathWord(a, 7);
    store(a, e);
}

void cmd_nshnei(cmd_args& a) {
    nsh_entry e = pathOf(a, kNshNeigh);
    e.target = a.num(4);
    e.path = pathWord(a, 5);
    store(a, e);
}

void cmd_nshloc(cmd_args& a) {
    nsh_entry e = pathOf(a, kNshLocal);
    e.vrf = a.num(4);
    store(a, e);
}

}  // namespace zelko
