// Commands of the routed and UDP tunnels: each makes a neighbour that
// sends into the tunnel and the tunnel heads that take its packets apart.
#pragma once

#include <cstdint>

struct neigh_entry;

namespace zelko {

struct cmd_args;

// An address of either family from token tok; IPv4 fills word 0, the other
// words stay 0.
void readTunnelAddr(cmd_args& a, bool v6, int tok, uint32_t w[4]);

// Addresses of a tunnel in either family; IPv4 uses word 0.
struct tunnel_ends {
    uint32_t local[4];
    uint32_t far[4];
};

// Tokens 2..9, common to every tunnel command (neighbour id, tunnel
// interface, port, local and far-end address, next-hop MAC, VRF, source
// MAC), into the neighbour; returns the ends.
tunnel_ends readTunnelHead(cmd_args& a, bool v6, neigh_entry& n);

void cmd_gre4(cmd_args& a);
void cmd_gre6(cmd_args& a);
void cmd_mgre4(cmd_args& a);
void cmd_mgre6(cmd_args& a);
void cmd_ipip4(cmd_args& a);
void cmd_ipip6(cmd_args& a);
void cmd_l3tp4(cmd_args& a);
void cmd_l3tp6(cmd_args& a);
void cmd_tmux4(cmd_args& a);
void cmd_tmux6(cmd_args& a);
void cmd_l2tp4(cmd_args& a);
void cmd_l2tp6(cmd_args& a);
void cmd_amt4(cmd_args& a);
void cmd_amt6(cmd_args& a);
void cmd_gtp4(cmd_args& a);
void cmd_gtp6(cmd_args& a);

}  // namespace zelko
