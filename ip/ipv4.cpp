// IPv4 entry of the IP stage, and the exported header checks and parse
// (their bodies live in ip/pass.h, inlined into the pass).
#include "core/port.h"
#include "ip/forward.h"
#include "ip/pass.h"
#include "tables/tree.h"
#include "tunnels/neigh.h"

namespace zelko {

bool header4(frame& f, int p, ip_packet& ip) { return ippass::readHeader4(f, p, ip); }

void parse4(frame& f, ip_packet& ip) { ippass::readFields4(f, ip); }

ip_step ipv4_pass(frame& f, int vrf, int pos) { return ippass::pass<ippass::family4>(f, vrf, pos); }

verdict ipv4_stage(frame& f, int vrf, int pos) { return ipv4Receive(f, vrf, pos); }

}  // namespace zelko
