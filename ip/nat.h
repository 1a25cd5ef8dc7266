// NAT translations of a VRF's natTrns table. The key is the flow before
// translation: {srcPort, trgPort, srcAddr, trgAddr, proto}.
#pragma once

#include <cstdint>

#include "core/util.h"

struct nat4_entry {
    int32_t srcPort;
    int32_t trgPort;
    uint32_t srcAddr;
    uint32_t trgAddr;
    int32_t proto;
    uint32_t newSrcAddr;
    uint32_t newTrgAddr;
    int32_t newSrcPort;
    int32_t newTrgPort;
    int32_t ipSum;  // header checksum adjustment
    int32_t l4Sum;  // TCP, UDP or ICMP checksum adjustment
    int64_t pack;
    int64_t byte;
};
static_assert(sizeof(nat4_entry) == 64);

struct nat6_entry {
    int32_t srcPort;
    int32_t trgPort;
    uint32_t srcAddr[4];
    uint32_t trgAddr[4];
    int32_t proto;
    uint32_t newSrcAddr[4];
    uint32_t newTrgAddr[4];
    int32_t newSrcPort;
    int32_t newTrgPort;
    int32_t ipSum;  // kept, unused for IPv6
    int32_t l4Sum;
    int64_t pack;
    int64_t byte;
};
static_assert(sizeof(nat6_entry) == 112);

namespace zelko {
constexpr int kNat4Key = 5;
constexpr int kNat6Key = 11;
}  // namespace zelko

namespace zelko {

// Checksum arithmetic of the translations: natFold folds a signed sum
// difference twice into an adjustment; natApply subtracts one from a
// checksum in ones' complement (the high half an end-around borrow).
int32_t natFold(int32_t d);
uint32_t natApply(uint32_t sum, int32_t adj);

}  // namespace zelko
