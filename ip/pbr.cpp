// Policy routing: per-VRF rules that override the route lookup for the
// flows they match.
#include "ip/route.h"
#include "ip/rulecmd.h"
#include "ip/services.h"
#include "ip/svc.h"

namespace zelko {

namespace {

enum : int32_t { kPbrNormal = 1, kPbrVrf = 2, kPbrHop = 3, kPbrLabel = 4 };

template <class Rule>
void pbrRule(cmd_args& a, vrf2rib_entry* (*vrfOf)(int), int32_t kind) {
    Rule r{};
    readRule(a, kind == kPbrLabel ? 6 : 5, r);
    r.pbrKind = kind;
    if (kind != kPbrNormal) r.pbrVrf = a.num(3);
    if (kind == kPbrHop || kind == kPbrLabel) r.nexthop = a.num(4);
    if (kind == kPbrLabel) r.pbrLabel = a.num(5);
    applyRule(a.del, vrfOf(a.num(2))->pbracl, r, vrfList<Rule, &vrf2rib_entry::pbracl>(a.num(2)));
}

}  // namespace

void cmd_pbr4norm(cmd_args& a) { pbrRule<acl4_rule>(a, vrf4, kPbrNormal); }
void cmd_pbr6norm(cmd_args& a) { pbrRule<acl6_rule>(a, vrf6, kPbrNormal); }
void cmd_pbr4vrf(cmd_args& a) { pbrRule<acl4_rule>(a, vrf4, kPbrVrf); }
void cmd_pbr6vrf(cmd_args& a) { pbrRule<acl6_rule>(a, vrf6, kPbrVrf); }
void cmd_pbr4hop(cmd_args& a) { pbrRule<acl4_rule>(a, vrf4, kPbrHop); }
void cmd_pbr6hop(cmd_args& a) { pbrRule<acl6_rule>(a, vrf6, kPbrHop); }
void cmd_pbr4lab(cmd_args& a) { pbrRule<acl4_rule>(a, vrf4, kPbrLabel); }
void cmd_pbr6lab(cmd_args& a) { pbrRule<acl6_rule>(a, vrf6, kPbrLabel); }

verdict svc_pbr(frame& f, vrf2rib_entry*& vrf, ip_packet& ip) {
    if (ip.frag) return puntLimited();
    acl_hit h;
    if (!aclFirst(vrf->pbracl, aclKey(f, ip), ip.ipLen, h) || h.action != kAclPermit) return proceed();
    switch (h.pbrKind) {
        case kPbrNormal:
            return proceed();
        case kPbrVrf: {
            // Routed on in the other VRF from the protocol check on: its
            // own earlier services do not run again, nor does the TTL step.
            vrf2rib_entry* other = findVrf(ip.v6 != 0, h.pbrVrf);
            if (!other) return drop(ip.p, reason::pbr);
            vrf = other;
            return proceed();
        }
        case kPbrHop:
            return forwardPlain(f, h.nexthop, ip);
        case kPbrLabel: {
            route_view r{kRouteLabel, h.nexthop, h.pbrLabel, 0, {}};
            return routeAction(f, r, ip);
        }
        default:
            return drop(ip.p, reason::pbr);
    }
}

}  // namespace zelko
