// Command handlers of the VRF routing state: routes, local addresses,
// SRv6 local SIDs and the samplers.
#pragma once

#include "control/command.h"

namespace zelko {

void cmd_sampler4(cmd_args& a);
void cmd_sampler6(cmd_args& a);
void cmd_myaddr4(cmd_args& a);
void cmd_route4(cmd_args& a);
void cmd_labroute4(cmd_args& a);
void cmd_vpnroute4(cmd_args& a);
void cmd_srvroute4(cmd_args& a);
void cmd_polroute4(cmd_args& a);
void cmd_mpolroute4(cmd_args& a);
void cmd_droproute4(cmd_args& a);
void cmd_myaddr6(cmd_args& a);
void cmd_route6(cmd_args& a);
void cmd_labroute6(cmd_args& a);
void cmd_vpnroute6(cmd_args& a);
void cmd_srvroute6(cmd_args& a);
void cmd_polroute6(cmd_args& a);
void cmd_mpolroute6(cmd_args& a);
void cmd_droproute6(cmd_args& a);
void cmd_mysrv4(cmd_args& a);
void cmd_mysrv6(cmd_args& a);

}  // namespace zelko
