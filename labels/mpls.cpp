// The MPLS stage and the label commands.
//
// The stage reads the top label stack entry, finds its local label and acts:
// pop into a VRF or onto the next label, pop or swap towards a neighbour,
// swap and push a transport label, end a pseudowire, or punt. Every entry it
// reads lies inside the frame: a stack that runs out of frame is dropped.
#include "labels/mpls.h"

#include <cstring>

#include "control/command.h"
#include "core/pipeline.h"
#include "tables/table.h"

namespace zelko {

namespace {

constexpr int kEntry = 4;       // one label stack entry
constexpr int kInnerMacs = 12;  // the MACs of a pseudowire's Ethernet frame
constexpr uint32_t kBottom = 0x100;

// Forward from header position q to a neighbour: the ethertype goes into
// the two bytes in front of q.
verdict forwardFrom(frame& f, int q, int32_t neigh, uint32_t ethertype) {
    f.ethPos = q - 2;
    return toNeigh(f, neigh, ethertype);
}

// The Ethernet frame a pseudowire carries starts at q; its MACs go to the
// context and its ethertype is at q + 12. False when it does not hold them.
bool innerEthernet(frame& f, int q) {
    if (!f.has(q, kInnerMacs + 2)) return false;
    std::memcpy(f.ctx->macs, f.buf + q, kInnerMacs);
    f.ethPos = q + kInnerMacs;
    f.curEthertype = int32_t(get16(f.buf, f.ethPos));
    return true;
}

}  // namespace

verdict mpls_stage(frame& f, int pos) {
    unsigned char* b = f.buf;
    for (int p = pos;;) {
        if (!f.has(p, kEntry)) return drop(p, reason::truncated);
        const uint32_t t = b[p + 3];
        if (t < 3) return puntLimited();
        const uint32_t word = get32(b, p);
        const int32_t label = int32_t(word >> 12);
        const bool bottom = word & kBottom;
        f.ctx->hash ^= uint32_t(label);
        auto* e = static_cast<mpls_entry*>(lookupDirect(mpls_table, kDirectMpls, label));
        if (!e) return drop(p + kEntry, reason::mpls_label);
        count(e, e->pack, e->byte, f.frameLen);
        // Traffic class and bottom-of-stack bit as received, the TTL one less.
        const uint32_t low = ((word >> 8) & 0x0F) << 8 | (t - 1);
        const int q = p + kEntry;

        switch (rd(e->cmd)) {
            case kLabelPopRoute:
                if (bottom) {
                    switch (rd(e->ip)) {
                        case 4:
                            return ipv4_stage(f, rd(e->vrf), q);
                        case 6:
                            return ipv6_stage(f, rd(e->vrf), q);
                        default:
                            return drop(q, reason::mpls_label);
                    }
                }
                // The next label inherits the TTL as received; it is looked
                // up in its turn.
                if (!f.has(q, kEntry)) return drop(q, reason::truncated);
                if (!spendPass(f)) return drop(q, reason::pass_budget);
                b[q + 3] = uint8_t(t);
                p = q;
                continue;
            case kLabelPopNeigh:
                if (bottom) {
                    switch (rd(e->ip)) {
                        case 4:
                            return forwardFrom(f, q, rd(e->nexthop), 0x0800);
                        case 6:
                            return forwardFrom(f, q, rd(e->nexthop), 0x86DD);
                        default:
                            return drop(q, reason::mpls_label);
                    }
                }
                if (!f.has(q, kEntry)) return drop(q, reason::truncated);
                b[q + 3] = uint8_t(t - 1);
                return forwardFrom(f, q, rd(e->nexthop), 0x8847);
            case kLabelSwap:
                put32(b, p, uint32_t(rd(e->swap)) << 12 | low);
                return forwardFrom(f, p, rd(e->nexthop), 0x8847);
            case kLabelVpn:
                if (p < kEntry + 2) return drop(p, reason::no_headroom);
                put32(b, p, uint32_t(rd(e->vpn)) << 12 | low);
                put32(b, p - kEntry, uint32_t(rd(e->swap)) << 12 | (low & ~kBottom));
                return forwardFrom(f, p - kEntry, rd(e->nexthop), 0x8847);
            case kLabelPwPort:
                if (!innerEthernet(f, q)) return drop(q, reason::truncated);
                return toPort(f, rd(e->port), uint32_t(f.curEthertype));
            case kLabelPwBridge:
                if (!innerEthernet(f, q)) return drop(q, reason::truncated);
                return bridge_stage(f, rd(e->port), b + q);
            case kLabelPwReceive:
                if (!innerEthernet(f, q)) return drop(q, reason::truncated);
                // Punts of the inner frame show its own MACs.
                std::memcpy(b + kFrameStart, b + q, kInnerMacs);
                return reenter(f, rd(e->port), f.ethPos);
            case kLabelPunt:
                return punt();
            case kLabelDup:
            case kLabelBier: {
                label_delivery local{};
                verdict v = labelReplicate(f, *e, p, low, local);
                if (v.what() != next::proceed) return v;
                if (local.ip == 4) return ipv4_stage(f, rd(e->vrf), local.at);
                if (local.ip == 6) return ipv6_stage(f, rd(e->vrf), local.at);
                if (local.at <= p) return drop(q, reason::internal);
                if (!spendPass(f)) return drop(local.at, reason::pass_budget);
                p = local.at;
                continue;
            }
            default:
                return drop(q, reason::mpls_label);
        }
    }
}

// ---- commands ---------------------------------------------------------------

void releaseLabel(mpls_entry* e) {
    if (rd(e->flood.buffer)) table_deinit(&e->flood);
}

void storeLabel(const cmd_args& a, const mpls_entry& e) {
    if (!labelFits(e.label)) return;
    // A whole record has no flood list: the one of a replication entry it
    // replaces or removes would be left behind. It is released only once
    // the entry is out of the table, from a copy of its head: a frame that
    // still holds the old entry floods to all of its members.
    mpls_entry gone{};
    if (const mpls_entry* old = find(mpls_table, e)) gone.flood = old->flood;
    if (a.del) del(mpls_table, e);
    else add(mpls_table, e);
    releaseLabel(&gone);
}

namespace {

mpls_entry labelOf(const cmd_args& a, int32_t cmd, int32_t ip) {
    mpls_entry e{};
    e.label = a.num(2);
    e.cmd = cmd;
    e.ip = ip;
    return e;
}

void mylabel(cmd_args& a, int32_t ip) {
    mpls_entry e = labelOf(a, kLabelPopRoute, ip);
    e.vrf = a.num(3);
    storeLabel(a, e);
}

void unlabel(cmd_args& a, int32_t ip) {
    mpls_entry e = labelOf(a, kLabelPopNeigh, ip);
    e.nexthop = a.num(3);
    storeLabel(a, e);
}

// A new label outside 20 bits would leave as some other label: such a line
// changes nothing (a delete needs only the local label).
void swaplabel(cmd_args& a, int32_t ip) {
    mpls_entry e = labelOf(a, kLabelSwap, ip);
    e.nexthop = a.num(3);
    e.swap = a.num(5);
    if (!a.del && !labelFits(e.swap)) return;
    storeLabel(a, e);
}

void vpnlabel(cmd_args& a, int32_t ip) {
    mpls_entry e = labelOf(a, kLabelVpn, ip);
    e.nexthop = a.num(3);
    e.swap = a.num(5);
    e.vpn = a.num(6);
    if (!a.del && !(labelFits(e.swap) && labelFits(e.vpn))) return;
    storeLabel(a, e);
}

}  // namespace

void cmd_mylabel4(cmd_args& a) { mylabel(a, 4); }
void cmd_mylabel6(cmd_args& a) { mylabel(a, 6); }
void cmd_unlabel4(cmd_args& a) { unlabel(a, 4); }
void cmd_unlabel6(cmd_args& a) { unlabel(a, 6); }
void cmd_label4(cmd_args& a) { swaplabel(a, 4); }
void cmd_label6(cmd_args& a) { swaplabel(a, 6); }
void cmd_vpnlabel4(cmd_args& a) { vpnlabel(a, 4); }
void cmd_vpnlabel6(cmd_args& a) { vpnlabel(a, 6); }

void cmd_pwhelab(cmd_args& a) {
    mpls_entry e = labelOf(a, kLabelPwReceive, 0);
    e.port = a.num(3);
    storeLabel(a, e);
}

void cmd_cpulabel(cmd_args& a) { storeLabel(a, labelOf(a, kLabelPunt, 0)); }

}  // namespace zelko
