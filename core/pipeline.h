// The frame loop's shared vocabulary: the working state of one frame, the
// verdict a stage returns, and the exits every stage may take.
//
// A stage never sends, punts or drops by itself when it can say so instead:
// it returns a verdict and processDataPacket performs it, so drop counting
// and punt building are written once and re-entry is a loop, not recursion.
#pragma once

#include <cstdint>

#include "core/reasons.h"
#include "core/util.h"
#include "tables/table.h"

struct port2vrf_entry;
struct neigh_entry;

namespace zelko {

constexpr int kFrameStart = ZELKO_HEADROOM;  // first byte of a received frame
constexpr int kEthPos = ZELKO_HEADROOM + 12;  // ethertype of an untagged frame
constexpr int kMaxFrameLen = ZELKO_BUF_SIZE - ZELKO_HEADROOM;  // longest frame a buffer holds

// Times one frame may go round again: re-enter the port stage, have an
// SRv6 SID route its inner packet, pop a label into another lookup, take a
// BIER or NSH step, be decapsulated; a frame that spends it all is dropped as
// pass_budget. A chain that moves the header on by at least 4 bytes a step
// (tags, labels) meets the 1024 header-position bound first (124 tags still
// fit), so the budget binds only on what does not move the header on: SIDs
// routing inner packets deep into a large frame, stages that loop in place.
constexpr int kPassBudget = 128;

// Working state of one frame (local to one processDataPacket call).
struct frame {
    packet_context* ctx;
    unsigned char* buf;        // ctx->bufs[4]
    int32_t frameLen;          // the frame ends at 512 + frameLen
    int32_t curPort;           // port the frame is processed as
    int32_t ethPos;            // position of the current ethertype
    int32_t curEthertype;
    int32_t entryPos;          // ethPos when the frame last entered the port stage
    port2vrf_entry* portEntry; // entry of curPort, or null
    neigh_entry* neigh;        // neighbour neighId, when a stage has looked it up
    int32_t neighId;
    port2vrf_entry* outEntry;  // with neigh: the entry of its egress-feature port
    int32_t rxPort;            // the receiving port: drops are counted under it
    int32_t passes;            // passes left of kPassBudget

    // One past the frame's last byte.
    int end() const { return kFrameStart + frameLen; }
    // True when n bytes from pos lie inside the frame (pos may be in the
    // headroom only for bytes a push wrote; readers of received headers use
    // this before every read).
    bool has(int pos, int n) const { return pos >= 0 && n >= 0 && pos <= end() - n; }
};

// Spends one pass of the frame's budget. Every stage that sends the frame
// round again (re-entry, SID decapsulation, a label pop that looks up the
// next label, BIER, NSH, tunnel decapsulation) calls it first, and on false
// returns drop(f, reason::pass_budget).
[[gnu::always_inline]] inline bool spendPass(frame& f) { return --f.passes >= 0; }

// What should happen to the frame next.
enum class next : uint8_t {
    done,         // sent, copied, flooded or consumed: nothing more to do
    drop,         // count in drop from position `pos` to the frame end, under `why`
    punt,         // to the controller, unconditionally
    puntLimited,  // to the controller within the punt budget, else drop
    neigh,        // forward to neighbour `id`; its ethertype is already at ethPos
    port,         // send2subif to port `id` with the ethertype at ethPos; ctx->macs hold the MACs
    reenter,      // run the port stage again with curPort/ethPos already updated
    dispatch,     // run the ethertype dispatch again (same port and entry), ethPos already updated
    proceed,      // a port-stage step is satisfied: go on with the next step
};

// The verdict is one word: the exit in the low byte, the drop reason in
// the next, and the exit's number (neighbour id or port, or for a drop the
// header position reached) in the high half. A stage's many return paths
// then merge in one register; a record of byte fields was assembled on the
// stack and read back as a word, which waits for the byte stores.
struct verdict {
    uint64_t word;

    static constexpr verdict make(next w, reason r, int32_t n) {
        return {uint64_t(uint8_t(w)) | uint64_t(uint8_t(r)) << 8 | uint64_t(uint32_t(n)) << 32};
    }
    constexpr next what() const { return next(uint8_t(word)); }
    constexpr reason why() const { return reason(uint8_t(word >> 8)); }  // drop
    constexpr int32_t id() const { return int32_t(uint32_t(word >> 32)); }  // neighbour id or port
    constexpr int32_t pos() const { return int32_t(uint32_t(word >> 32)); }  // header position reached (drop)
};
static_assert(sizeof(verdict) == 8);

[[gnu::always_inline]] inline verdict done() { return verdict::make(next::done, reason::internal, 0); }
// A drop counted from header position pos (the bytes from there to the
// frame end), or from the current header (ethPos + 2).
[[gnu::always_inline]] inline verdict drop(int pos, reason why) { return verdict::make(next::drop, why, pos); }
[[gnu::always_inline]] inline verdict drop(const frame& f, reason why) {
    return verdict::make(next::drop, why, f.ethPos + 2);
}
[[gnu::always_inline]] inline verdict punt() { return verdict::make(next::punt, reason::internal, 0); }
[[gnu::always_inline]] inline verdict puntLimited() { return verdict::make(next::puntLimited, reason::internal, 0); }
// The stage has set f.ethPos to the ethertype in front of its header; the
// exit writes the ethertype there.
[[gnu::always_inline]] inline verdict toNeigh(frame& f, int id, uint32_t ethertype) {
    if (f.ethPos < 0) return drop(f, reason::no_headroom);
    put16(f.buf, f.ethPos, ethertype);
    f.curEthertype = int32_t(ethertype);
    return verdict::make(next::neigh, reason::internal, id);
}
// Out of port (a port or subinterface) with the ethertype written at
// f.ethPos; ctx->macs hold the MACs to put in front.
[[gnu::always_inline]] inline verdict toPort(frame& f, int port, uint32_t ethertype) {
    if (f.ethPos < 0 || !f.has(f.ethPos, 2)) return drop(f, reason::no_headroom);
    put16(f.buf, f.ethPos, ethertype);
    f.curEthertype = int32_t(ethertype);
    return verdict::make(next::port, reason::internal, port);
}
// Re-enters the port stage as port with the ethertype at ethPos. Spends a
// pass: a frame out of budget drops here.
[[gnu::always_inline]] inline verdict reenter(frame& f, int port, int ethPos) {
    if (!spendPass(f)) return drop(f, reason::pass_budget);
    f.curPort = port;
    f.ethPos = ethPos;
    return verdict::make(next::reenter, reason::internal, 0);
}
// Hands the header after the ethertype written at ethPos back to the
// ethertype dispatch, as the same port with the same entry (no port-stage
// steps again). Spends a pass.
[[gnu::always_inline]] inline verdict redispatch(frame& f, int ethPos, uint32_t ethertype) {
    if (!spendPass(f)) return drop(f, reason::pass_budget);
    if (ethPos < 0 || !f.has(ethPos, 2)) return drop(f, reason::truncated);
    f.ethPos = ethPos;
    put16(f.buf, ethPos, ethertype);
    f.curEthertype = int32_t(ethertype);
    return verdict::make(next::dispatch, reason::internal, 0);
}
[[gnu::always_inline]] inline verdict proceed() { return verdict::make(next::proceed, reason::internal, 0); }

// One-word-key lookup on the packet path (port, neighbour, subinterface,
// bundle tables): the inline bucket fold and search of tables/table.h.
template <class R>
[[gnu::always_inline]] inline R* findWord(hash_table& t, int32_t key) {
    return static_cast<R*>(lookupWord(t, key));
}

// Counts one frame of the receiving port in one of its pairs. A host that
// gave no counter record loses the count, not the frame.
[[gnu::always_inline]] inline void countRx(const frame& f, iface_pair iface_stat::*pair, int len) {
    if (iface_stat* st = f.ctx->stat) count(st, st->*pair, len);
}

// ---- stages ---------------------------------------------------------------
//
// How a feature plugs in. Each stage below is declared once here and reached
// from the port stage, the ethertype dispatch or another stage. A stage whose
// feature is not built yet has a weak placeholder in core/pending.cpp that
// drops the frame as not_supported (the egress steps apply nothing); the
// feature defines the function with exactly this signature in its own file
// (e.g. labels/mpls.cpp defines mpls_stage) and that definition replaces the
// placeholder at link time: no shared file is edited. Stages get what they
// need as arguments; the frame record carries the rest (curPort, ethPos,
// portEntry, frameLen, the pass budget). A stage returns a verdict built
// with the helpers above and never counts a drop itself.
//
// Stages that are built:
// VLAN and QinQ receive: ethertype 0x8100 at f.ethPos (l2/vlan.cpp).
verdict vlan_stage(frame& f);
// IP stages: the header at pos, routed in vrf (ip/). Also the entry for a
// stage that delivers an IP packet into a VRF (MPLS, PolKA, NSH, tunnels).
verdict ipv4_stage(frame& f, int vrf, int pos);
verdict ipv6_stage(frame& f, int vrf, int pos);
// Local connections (l2/loconn.cpp): port mode 4 hands the frame to another
// port, mode 5 to a neighbour, both unchanged from the current ethertype on.
verdict loconnifc_stage(frame& f);
verdict loconnnei_stage(frame& f);

// Stages still to come (weak placeholders in core/pending.cpp).
// Port-stage steps: proceed() to go on, or an exit.
verdict macsec_stage(frame& f);   // macsecEthertype set: check and decrypt
verdict sgt_stage(frame& f);      // sgttag set: strip the 0x8909 header into ctx->sgt
verdict monitor_stage(frame& f);  // monitorPort set: mirrored copy
// Port modes.
verdict xconnect_stage(frame& f);  // cmd 3: pseudowire push (portEntry target, target2)
verdict nshconn_stage(frame& f);   // cmd 6: NSH push (portEntry target, target2)
// Bridging of the frame whose ethertype is at f.ethPos in `bridge`; macs: its
// 12 MAC bytes (a bridging port: the received ones at 512; an SRv6 bridge SID
// or a bridged 0x6558 frame: those of the inner Ethernet header).
verdict bridge_stage(frame& f, int32_t bridge, const unsigned char* macs);
// Ethertype dispatch; pos is the header after the ethertype (f.ethPos + 2).
verdict polka_stage(frame& f, int pos);  // 0x8842
verdict nsh_stage(frame& f, int pos);    // 0x894F
verdict mpls_stage(frame& f, int pos);   // 0x8847: the top label entry at pos
verdict pppoe_stage(frame& f, int pos);  // 0x8864: the session header at pos
// 0x6558 on a cmd 2 port: the inner Ethernet frame at pos, bridged in bridge.
verdict bridged_stage(frame& f, int pos, int32_t bridge);

// Egress features of one port level, in the order macsec_apply runs them;
// true: the frame is discarded. The placeholders apply nothing.
struct egress {
    packet_context* ctx;
    port2vrf_entry& port;
    int* ethPos;
    int* frameLen;
    int* ethertype;
};
bool police_out(egress& e);   // rateout set
bool sgt_push(egress& e);     // sgttag set
bool macsec_push(egress& e);  // macsecEthertype set

// send2subif and send2neigh for a caller that has already found a port
// entry: `known` is the entry of `port` (send2neigh: a port entry that serves
// if it is the neighbour's), or null to look it up.
void sendSubif(packet_context* ctx, int port, port2vrf_entry* known, int ethPos, int frameLen, int ethertype);
void sendNeigh(packet_context* ctx, neigh_entry* neigh, port2vrf_entry* known, int ethPos, int frameLen,
               int ethertype);

}  // namespace zelko

// ---- exits, exported under their own names --------------------------------

// Egress through a port or subinterface: features, tags, bundle, MACs, sendPack.
ZELKO_EXPORT void send2subif(packet_context* ctx, int port, int ethPos, int frameLen, int ethertype);
// Egress features of one port level; non-zero: discard the frame.
ZELKO_EXPORT int macsec_apply(packet_context* ctx, int port, int* ethPos, int* frameLen, int* ethertype);
// Next-hop rewrite and encapsulation, then send2subif.
ZELKO_EXPORT void send2neigh(packet_context* ctx, neigh_entry* neigh, int ethPos, int frameLen, int ethertype);
// TCP MSS clamp of a SYN segment whose header is at pos.
ZELKO_EXPORT void adjustMss(unsigned char* buf, int pos, int mss);
