// Flood lists: sorted_tables of flood_member records keyed on
// {kind, target, index}, owned by multicast routes and MPLS entries.
#pragma once

#include <cstdint>

#include "core/util.h"

struct flood_member {
    int32_t kind;    // 1 port, 2 label to neighbour, 3 BIER copy with mask, 4 BIER encapsulation,
                     // 5 neighbour, 6 BIER encapsulation with a second label
    int32_t target;  // kind 1: port; else neighbour id
    int32_t index;   // lets one kind and target appear several times
    int32_t label;
    int32_t label2;
    int32_t bfir;  // low 16 bits: BFIR id
    unsigned char dmac[6];
    unsigned char smac[6];
    uint32_t mask[8];  // BIER bit string, most significant word first
};
static_assert(sizeof(flood_member) == 68);

namespace zelko {
constexpr int kFloodKey = 3;
constexpr int kFloodLen = int(sizeof(flood_member));

// Member kinds.
enum : int32_t {
    kFloodPort = 1,       // out of port target with dmac and smac
    kFloodLabel = 2,      // to neighbour target under one label entry
    kFloodBierMask = 3,   // to neighbour target, label, received bit string ANDed with mask
    kFloodBierEncap = 4,  // to neighbour target, label, a new BIER header
    kFloodNeigh = 5,      // to neighbour target, unchanged
    kFloodBierVpn = 6,    // as 4, with a second label entry after the BIER header
};
}  // namespace zelko

// Flooding and replication: one copy of the frame from pos on (ethertype
// the copied part's) for every member of list, each built in a spare buffer
// and sent its own way; the caller's frame stays as it is. labelBits: the
// low 12 bits of every label entry built (traffic class, S, TTL). A member
// whose neighbour is missing, whose kind is unknown or whose copy would not
// fit a buffer gets none; running out of spare buffers ends the flooding.
ZELKO_EXPORT void doFlood(packet_context* ctx, sorted_table* list, int pos, int frameLen, int ethertype,
                          int labelBits);
