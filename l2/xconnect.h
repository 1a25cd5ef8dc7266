// Cross-connects over pseudowires, the monitor copy and security group tags
// (l2/xconnect.cpp): per-port behaviours that act on whole frames.
#pragma once

#include "control/command.h"

namespace zelko {

void cmd_xconnect(cmd_args& a);  // port, (ignored), neighbour id, outer label, local label, inner label
void cmd_monitor(cmd_args& a);   // port, monitor port, (ignored), (ignored), sample, truncation
void cmd_sgttag(cmd_args& a);    // port
void cmd_sgtset(cmd_args& a);    // port, tag

}  // namespace zelko
