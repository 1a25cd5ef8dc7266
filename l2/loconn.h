// Local connections: every frame of a port handed to another port
// (loconnifc) or to a neighbour (loconnnei) (l2/loconn.cpp).
#pragma once

#include "control/command.h"

namespace zelko {

void cmd_loconnifc(cmd_args& a);  // port, output port
void cmd_loconnnei(cmd_args& a);  // port, neighbour id

}  // namespace zelko
