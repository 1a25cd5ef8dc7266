// Bundle and hairpin commands (l2/bundle.cpp).
#pragma once

#include "control/command.h"

namespace zelko {

void cmd_portbundle(cmd_args& a);  // bundle port, slot, member port
void cmd_hairpin(cmd_args& a);     // hairpin port, peer port

}  // namespace zelko
