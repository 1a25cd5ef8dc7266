// The IP services the IP pass calls, in their fixed order, for both
// families (ip.v6 tells which; the port and VRF fields to use follow it).
//
// How a service plugs in: the pass checks inline whether the service is
// configured at all (its rule table exists, or the port setting is on) and
// only then calls the hook below, so an unconfigured service costs the frame
// one load. Each hook has a weak placeholder in ip/services.cpp; the service
// defines the function with this signature in its own file (ip/acl.cpp,
// ip/qos.cpp, ...) and that definition replaces the placeholder at link
// time. A hook returns proceed() to let the packet go on, or an exit
// (drop(ip.p, reason::acl_deny), puntLimited(), ...). A hook that rewrites
// the packet (NAT) leaves `ip` describing the rewritten packet.
#pragma once

#include <cstdint>

#include "ip/forward.h"

namespace zelko {

// Whether a rule list has been set up by its first rule command.
[[gnu::always_inline]] inline bool hasRules(const sorted_table& t) { return acquire(t.buffer) != nullptr; }
// Whether any of the lists has: one test for the common case of none.
template <class... T>
[[gnu::always_inline]] inline bool anyRules(const T&... t) {
    return ((reinterpret_cast<uintptr_t>(rd(t.buffer))) | ...) != 0;
}

// ---- ingress, in this order -------------------------------------------------
// Ingress access list and inspection: portEntry has inacl4 / inacl6 rules.
verdict svc_inacl(frame& f, ip_packet& ip);
// Ingress QoS: portEntry has inqos4 / inqos6 rules.
verdict svc_inqos(frame& f, ip_packet& ip);
// Flowspec: flowdis4 / flowdis6 is 0 or less and the VRF has flowspec rules.
verdict svc_flowspec(frame& f, vrf2rib_entry& vrf, ip_packet& ip);
// NAT: the VRF has natacl rules and the packet is not a fragment.
verdict svc_nat(frame& f, vrf2rib_entry& vrf, ip_packet& ip);
// Policy routing: the VRF has pbracl rules. May set vrf to the VRF the
// packet is routed in from here on (a VRF rule), or exit (next hop, label).
verdict svc_pbr(frame& f, vrf2rib_entry*& vrf, ip_packet& ip);

// ---- local delivery (route kind 2), in this order ---------------------------
// Tunnel termination: proceed() when the flow is no tunnel head of the VRF.
verdict svc_tunnel(frame& f, vrf2rib_entry& vrf, ip_packet& ip);
// Multicast: proceed() when the VRF has no route for {group, source}.
verdict svc_mcast(frame& f, vrf2rib_entry& vrf, ip_packet& ip);
// Control-plane policing: the VRF has coppacl rules and the packet is no
// fragment; punt() or a drop.
verdict svc_copp(frame& f, vrf2rib_entry& vrf, ip_packet& ip);

// ---- egress of a plain route, in this order (out: the egress port entry) ----
// Egress access list and inspection: out has outacl4 / outacl6 rules.
verdict svc_outacl(frame& f, port2vrf_entry& out, ip_packet& ip);
// Egress QoS: out has outqos4 / outqos6 rules.
verdict svc_outqos(frame& f, port2vrf_entry& out, ip_packet& ip);

}  // namespace zelko
