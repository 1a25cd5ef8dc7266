// Bridge MAC entries, keyed on {bridge, macLow, macHigh} in bridge_table,
// and the switching that every bridging entry point ends in.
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

namespace zelko {

struct frame;
struct verdict;
struct cmd_args;

// Where a bridged MAC address lives (bridge_entry.kind).
enum bridgeKind : int32_t {
    kBridgePort = 1,    // behind a port
    kBridgeVpls = 2,    // across a pseudowire, under two labels
    kBridgeRouted = 3,  // behind a neighbour, as ethertype 0x6558
};

// Tunnel kinds (4..8) of a destination entry: wraps the Ethernet frame
// (ctx->macs, ethertype at f.ethPos) for its tunnel. Until the bridge
// tunnels exist the frame drops.
verdict bridgeTunnel(frame& f, const bridge_entry& to);

void cmd_bridgemac(cmd_args& a);    // bridge, MAC, port
void cmd_routedmac(cmd_args& a);    // bridge, MAC, neighbour id
void cmd_bridgevpls(cmd_args& a);   // bridge, MAC, (ignored), neighbour id, outer label, inner label
void cmd_bridgelabel(cmd_args& a);  // bridge, local label
void cmd_bridgesrv(cmd_args& a);    // bridge, vrf, IPv6 address

}  // namespace zelko
