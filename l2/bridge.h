// Bridge MAC entries, keyed on {bridge, macLow, macHigh} in bridge_table.
#pragma once

#include <cstdint>

#include "core/util.h"

struct bridge_entry {
    int32_t bridge;
    uint32_t macLow;  // MAC bytes 2..5, big-endian number
    int32_t macHigh;  // MAC bytes 0..1
    int32_t kind;     // where the address lives: 1 port, 2 VPLS, 3 routed MAC, 4..8 tunnels
    int32_t ipVersion;  // tunnel kinds: 1 IPv4, 2 IPv6
    int64_t rxPack;
    int64_t rxByte;
    int64_t txPack;
    int64_t txByte;
    int32_t port;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t srcAddr[4];  // IPv4 in word 0
    uint32_t trgAddr[4];
    int32_t srcPort;
    int32_t trgPort;
    int32_t instance;  // VXLAN network identifier or EoIP tunnel id
};
static_assert(sizeof(bridge_entry) == 120);
