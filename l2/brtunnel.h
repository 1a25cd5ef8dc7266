// Bridge tunnels: a bridge's Ethernet frames carried to a remote MAC over
// VXLAN, Ethernet in UDP, EtherIP, EoIP or IP protocol 143, and back.
#pragma once

#include <cstdint>

#include "core/pipeline.h"

struct bridge_entry;

namespace zelko {

struct cmd_args;

// Bridge entry kinds of the tunnels.
enum bridgeTunnelKind : int32_t {
    kBridgeVxlan = 4,
    kBridgePckoudp = 5,
    kBridgeSreth = 6,
    kBridgeEtherip = 7,
    kBridgeEoip = 8,
};

// Switching to a destination entry of kind 4 to 8: the Ethernet frame
// (ctx->macs, then the ethertype at f.ethPos) is wrapped in the tunnel's
// headers and the outer IP header and goes to the entry's neighbour. A
// frame that the headroom or a 16-bit length cannot take is dropped.
verdict bridgeTunnel(frame& f, const bridge_entry& to);

void cmd_bridgevxlan4(cmd_args& a);
void cmd_bridgevxlan6(cmd_args& a);
void cmd_bridgepckoudp4(cmd_args& a);
void cmd_bridgepckoudp6(cmd_args& a);
void cmd_bridgeetherip4(cmd_args& a);
void cmd_bridgeetherip6(cmd_args& a);
void cmd_bridgeeoip4(cmd_args& a);
void cmd_bridgeeoip6(cmd_args& a);
void cmd_bridgesreth4(cmd_args& a);
void cmd_bridgesreth6(cmd_args& a);
void cmd_bridgesrv4(cmd_args& a);
void cmd_bridgesrv6(cmd_args& a);

}  // namespace zelko
