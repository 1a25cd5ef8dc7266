// Neighbour commands and the frame builders of the neighbour kinds that are
// not tunnels (plain, PPPoE, Ethernet pseudowire, label stack).
#pragma once

#include <cstdint>

#include "tunnels/neigh.h"

namespace zelko {

struct cmd_args;

// Neighbour kinds (neigh_entry.cmd).
enum neighKind : int32_t {
    kNeighPlain = 1,     // MAC rewrite only
    kNeighPppoe = 2,     // PPPoE session header
    kNeighPwhe = 13,     // Ethernet pseudowire: inner MACs, two labels
    kNeighLabels = 14,   // up to ten labels
    kNeighPppwhe = 15,   // PPPoE session header, then as the pseudowire
};

constexpr int kMaxNeighLabels = 10;

// PPP protocol number of an ethertype, 0 when PPP has none for it.
constexpr uint32_t pppProto(uint32_t ethertype) {
    switch (ethertype) {
    case 0x0800: return 0x0021;
    case 0x86DD: return 0x0057;
    case 0x8847: return 0x0281;
    case 0x6558: return 0x0031;
    case 0x8842: return 0x004D;
    case 0x88E5: return 0x0053;
    case 0x8909: return 0x004A;
    case 0x894F: return 0x004B;
    default: return 0;
    }
}

// One MPLS label stack entry, traffic class 0; label bits above 19 are lost.
constexpr uint32_t labelEntry(uint32_t label, bool bottom, uint32_t ttl) {
    return ((label & 0xFFFFF) << 12) | (bottom ? 0x100u : 0u) | (ttl & 0xFF);
}

// The frame builders of these kinds are in tunnels/encap.h.

// Copies one packout or neighout line sends of a frame of len bytes when
// it asks for asked: none below 1, and never more than 65,536 copies or
// 64 MiB in all, so a line is done within a fraction of a second.
constexpr int64_t kMaxPackoutRepeats = 65536;
constexpr int64_t kMaxPackoutBytes = int64_t(64) << 20;
int32_t packoutRepeats(int64_t asked, int len);

// Command handlers.
void cmd_neigh4(cmd_args& a);
void cmd_neigh6(cmd_args& a);
void cmd_pwhenei4(cmd_args& a);
void cmd_pwhenei6(cmd_args& a);
void cmd_labsnei(cmd_args& a);
void cmd_packout(cmd_args& a);
void cmd_neighout(cmd_args& a);

}  // namespace zelko
