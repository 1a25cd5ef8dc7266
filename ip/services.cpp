// Placeholders of the IP services not built yet: weak, so a service's own
// file replaces its hook without editing this one. Without the service a
// packet passes, except that control-plane policing drops what would need
// its rules to decide.
#include "ip/services.h"

#define ZELKO_PLACEHOLDER [[gnu::weak]]

namespace zelko {

ZELKO_PLACEHOLDER verdict svc_inacl(frame&, ip_packet&) { return proceed(); }
ZELKO_PLACEHOLDER verdict svc_inqos(frame&, ip_packet&) { return proceed(); }
ZELKO_PLACEHOLDER verdict svc_flowspec(frame&, vrf2rib_entry&, ip_packet&) { return proceed(); }
ZELKO_PLACEHOLDER verdict svc_nat(frame&, vrf2rib_entry&, ip_packet&) { return proceed(); }
ZELKO_PLACEHOLDER verdict svc_pbr(frame&, vrf2rib_entry*&, ip_packet&) { return proceed(); }

ZELKO_PLACEHOLDER verdict svc_tunnel(frame&, vrf2rib_entry&, ip_packet&) { return proceed(); }
ZELKO_PLACEHOLDER verdict svc_mcast(frame&, vrf2rib_entry&, ip_packet&) { return proceed(); }
ZELKO_PLACEHOLDER verdict svc_copp(frame&, vrf2rib_entry&, ip_packet& ip) { return drop(ip.p, reason::copp); }

ZELKO_PLACEHOLDER verdict svc_outacl(frame&, port2vrf_entry&, ip_packet&) { return proceed(); }
ZELKO_PLACEHOLDER verdict svc_outqos(frame&, port2vrf_entry&, ip_packet&) { return proceed(); }

}  // namespace zelko
