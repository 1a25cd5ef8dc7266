// Control-plane policing: which packets for our own addresses reach the
// controller.
#include "ip/route.h"
#include "ip/rulecmd.h"
#include "ip/services.h"
#include "ip/svc.h"

namespace zelko {

verdict svc_copp(frame& f, vrf2rib_entry& vrf, ip_packet& ip) {
    acl_hit h;
    // Only what a permit rule names goes up; everything else is dropped.
    if (aclFirst(vrf.coppacl, aclKey(f, ip), ip.ipLen, h) && h.action == kAclPermit) return punt();
    return drop(ip.p, reason::copp);
}

namespace {

template <class Rule>
void coppRule(cmd_args& a, vrf2rib_entry* (*vrfOf)(int)) {
    Rule r{};
    readRule(a, 3, r);
    applyRule(a.del, vrfOf(a.num(2))->coppacl, r, vrfList<Rule, &vrf2rib_entry::coppacl>(a.num(2)));
}

}  // namespace

void cmd_copp4(cmd_args& a) { coppRule<acl4_rule>(a, vrf4); }
void cmd_copp6(cmd_args& a) { coppRule<acl6_rule>(a, vrf6); }

}  // namespace zelko
