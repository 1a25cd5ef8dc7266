// The handlers of the command words whose features keep no header of their
// own for their commands (multicast routes and labels, the encrypted tunnels,
// MACsec). Every other handler is declared once, in its feature's header.
#pragma once

#include "control/command.h"

namespace zelko {

void cmd_macsec(cmd_args& a);
void cmd_ipsec4(cmd_args& a);
void cmd_ipsec6(cmd_args& a);
void cmd_openvpn4(cmd_args& a);
void cmd_openvpn6(cmd_args& a);
void cmd_wireguard4(cmd_args& a);
void cmd_wireguard6(cmd_args& a);
void cmd_mlocal4(cmd_args& a);
void cmd_mlocal6(cmd_args& a);
void cmd_mroute4(cmd_args& a);
void cmd_mroute6(cmd_args& a);
void cmd_duplabloc4(cmd_args& a);
void cmd_duplabloc6(cmd_args& a);
void cmd_duplabel4(cmd_args& a);
void cmd_duplabel6(cmd_args& a);
void cmd_mlabroute4(cmd_args& a);
void cmd_mlabroute6(cmd_args& a);
void cmd_bierlabel4(cmd_args& a);
void cmd_bierlabel6(cmd_args& a);
void cmd_bierlabloc4(cmd_args& a);
void cmd_bierlabloc6(cmd_args& a);
void cmd_mbierroute4(cmd_args& a);
void cmd_mbierroute6(cmd_args& a);
void cmd_mbiervpnrou4(cmd_args& a);
void cmd_mbiervpnrou6(cmd_args& a);
void cmd_mneiroute4(cmd_args& a);
void cmd_mneiroute6(cmd_args& a);

}  // namespace zelko
