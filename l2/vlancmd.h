// VLAN and QinQ subinterface commands (l2/vlan.cpp).
#pragma once

#include "control/command.h"

namespace zelko {

void cmd_portvlan(cmd_args& a);    // subif, port, vlan
void cmd_portqinq(cmd_args& a);    // subif, physical port, outer subif, outer vlan, inner vlan
void cmd_bundlevlan(cmd_args& a);  // port, vlan, subif: the receive mapping only
void cmd_bundleqinq(cmd_args& a);  // the same as bundlevlan

}  // namespace zelko
