// IPv4 and IPv6 forwarding stages. Not built yet: routed frames drop.
#include "core/pipeline.h"

namespace zelko {

verdict ipv4_stage(frame& f, int vrf, int pos) { return drop(pos); }
verdict ipv6_stage(frame& f, int vrf, int pos) { return drop(pos); }

}  // namespace zelko
