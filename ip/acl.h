// Access-list rules: every IP classifier (port ACLs and QoS, CoPP,
// flowspec, policy routing, NAT selection) is a sorted_table of these,
// keyed on seq. A packet's match key uses the same layout.
#pragma once

#include <cstdint>

#include "core/util.h"

struct acl4_rule {
    int32_t seq;     // key
    int32_t action;  // 0 permit, 1 deny, 2 punt
    int64_t pack;
    int64_t byte;
    int32_t pbrKind;  // 1 normal, 2 VRF, 3 next hop, 4 label; 0 outside policy routing
    int32_t pbrVrf;
    union {
        int32_t nexthop;  // policy routing
        int32_t meter;    // QoS
    };
    int32_t pbrLabel;
    uint32_t srcAddr;
    uint32_t srcMask;
    uint32_t trgAddr;
    uint32_t trgMask;
    int32_t proto;
    int32_t protoMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t trgPort;
    int32_t trgPortMask;
    int32_t tos;
    int32_t tosMask;
    int32_t flow;
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
};
// No padding: the matcher and the rule tables rely on this layout.
static_assert(sizeof(acl4_rule) == 104);

struct acl6_rule {
    int32_t seq;
    int32_t action;
    int64_t pack;
    int64_t byte;
    int32_t pbrKind;
    int32_t pbrVrf;
    union {
        int32_t nexthop;
        int32_t meter;
    };
    int32_t pbrLabel;
    uint32_t srcAddr[4];
    uint32_t srcMask[4];
    uint32_t trgAddr[4];
    uint32_t trgMask[4];
    int32_t proto;
    int32_t protoMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t trgPort;
    int32_t trgPortMask;
    int32_t tos;
    int32_t tosMask;
    int32_t flow;
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
};
static_assert(sizeof(acl6_rule) == 152);
