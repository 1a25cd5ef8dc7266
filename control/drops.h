// Drop reasons for the operator and the controller: the console's "d"
// display and the reply block of the "drops" command. A controller that
// never sends "drops" sees none of it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "control/command.h"

namespace zelko {

// The console display: a header, then one row per port and reason with a
// non-zero count, ports in order, reasons in list order.
void showDrops(FILE* out);

// "drops <port>": leaves the reply block in portStatsBuf for the counter
// thread to send, replacing what was still waiting, as "stats" does:
//   drops_beg <port>
//   drops_txt <port> <reason> <packets> <bytes>   (each non-zero reason)
//   drops_end <port>
// A negative port answers for every port in one block (drops_beg -1, the
// drops_txt lines of each port, drops_end -1); a port that is not a data
// port is not answered. Lines that would not fit the buffer are left out.
void cmd_drops(cmd_args& a);

}  // namespace zelko
