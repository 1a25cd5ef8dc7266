// Encapsulation builders: the headers (and trailers) that send2neigh and the
// bridge tunnels put around a frame, written once and shared by every kind.
//
// A builder works on an encap: the frame in buf whose ethertype slot is at
// *ethPos, the header it announces at *ethPos + 2 (the frame runs to
// kFrameStart + *frameLen), the context's MAC scratch and the kind's plain
// parameters. It pushes headers into the headroom: a header of n bytes
// replaces the slot and the n - 2 bytes before it, and *ethPos moves n bytes
// down to the slot in front of it (where the next header, or the ethertype
// the egress sends, goes). It may append a trailer (ESP, the AEAD tags) by
// raising *frameLen, and updates *ethertype to what it announces. False: the
// frame cannot go this way and is discarded; a builder never writes below
// offset 0 nor past the buffer, and leaves room for the 12 MAC bytes.
//
// How a neighbour kind plugs in: its builder has the neigh_builder shape and
// is already named in the kind table of tunnels/neigh.cpp (encap_gre,
// encap_esp, ...), each with a weak placeholder in tunnels/encap.cpp that
// discards the frame. The kind's own file defines the builder; that replaces
// the placeholder at link time. The table row also says which outer headers
// follow the kind's own (UDP and IP, or IP alone): the builder sets
// e.proto to the IP protocol that announces what it built.
#pragma once

#include <cstdint>
#include <iterator>

#include "core/pipeline.h"
#include "tunnels/neigh.h"

namespace zelko {

struct encap {
    packet_context* ctx;
    unsigned char* buf;   // ctx->bufs[4]
    unsigned char* macs;  // ctx->macs: the MACs the egress writes in front
    int* ethPos;
    int* frameLen;
    int* ethertype;
    int proto;  // set by a kind's builder: the IP protocol of its outer header
};

// True when *e.ethPos can move n bytes down with the 12 MAC bytes still in
// front of the new slot.
inline bool headroom(const encap& e, int n) { return *e.ethPos - n - 12 >= 0; }
// True when n bytes can be appended after the frame's end.
inline bool tailroom(const encap& e, int n) {
    return n >= 0 && kFrameStart + *e.frameLen <= ZELKO_BUF_SIZE - n;
}

// ---- shared header builders, plain parameters --------------------------------
// UDP header in front of what is at *ethPos + 2 (the ethertype slot is
// overwritten): ports, the length to the frame end, checksum 0. Sets proto 17.
bool pushUdp(encap& e, uint32_t sport, uint32_t dport);
// IPv4 header (TTL 255, ID 0, DF clear, the checksum) with protocol proto
// from src to dst in front of the payload at *ethPos + 2, then the ethertype
// 0x0800 in front of it.
bool pushIpv4(encap& e, uint32_t src, uint32_t dst, int proto);
// IPv6 header (hop limit 255, traffic class and flow 0) the same way, then 0x86DD.
bool pushIpv6(encap& e, const uint32_t src[4], const uint32_t dst[4], int proto);
// layer3 1: pushIpv4 with word 0 of the addresses; any other: pushIpv6.
bool pushIp(encap& e, int32_t layer3, const uint32_t src[4], const uint32_t dst[4], int proto);
// Ethernet pseudowire without control word: e.macs written in front of the
// ethertype, so the whole Ethernet frame follows; in front of it the inner
// label (bottom of stack) and the outer label, both traffic class 0 and TTL
// 255; then 0x8847. The outer MACs are the caller's.
bool pushPseudowire(encap& e, uint32_t outerLabel, uint32_t innerLabel);

// ---- neighbour kinds ---------------------------------------------------------
using neigh_builder = bool (*)(encap& e, const neigh_entry& n);

// Outer headers a kind gets after its own.
enum class outer : uint8_t { none, ip, udpIp };

struct neigh_kind {
    neigh_builder build;  // null: not a neighbour kind
    outer wrap;
};

// The kind table: row cmd of a neighbour. Kinds outside it discard frames.
extern const neigh_kind neighKinds[16];

// Builders of the kinds that are not tunnels (tunnels/neigh.cpp).
bool encap_plain(encap& e, const neigh_entry& n);
bool encap_pppoe(encap& e, const neigh_entry& n);   // 2
bool encap_pwhe(encap& e, const neigh_entry& n);    // 13
bool encap_labels(encap& e, const neigh_entry& n);  // 14
bool encap_pppwhe(encap& e, const neigh_entry& n);  // 15
// Tunnel kinds, each defined by its feature (weak placeholders until then).
bool encap_gre(encap& e, const neigh_entry& n);        // 3, IP protocol 47
bool encap_l2tp(encap& e, const neigh_entry& n);       // 4, then UDP
bool encap_ipip(encap& e, const neigh_entry& n);       // 5
bool encap_esp(encap& e, const neigh_entry& n);        // 6
bool encap_openvpn(encap& e, const neigh_entry& n);    // 7, then UDP
bool encap_wireguard(encap& e, const neigh_entry& n);  // 8, then UDP
bool encap_amt(encap& e, const neigh_entry& n);        // 9, then UDP
bool encap_gtp(encap& e, const neigh_entry& n);        // 10, then UDP
bool encap_l3tp(encap& e, const neigh_entry& n);       // 11
bool encap_tmux(encap& e, const neigh_entry& n);       // 12

// Runs a neighbour's kind: its builder, then the outer headers its row names
// (UDP from srcPort to trgPort, IP from srcAddr to trgAddr by layer3).
bool buildNeigh(encap& e, const neigh_entry& n);

}  // namespace zelko
