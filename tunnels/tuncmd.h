// Commands of the routed and UDP tunnels: each makes a neighbour that
// sends into the tunnel and the tunnel heads that take its packets apart.
#pragma once

namespace zelko {

struct cmd_args;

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
