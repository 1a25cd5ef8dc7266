// Flowspec: per-VRF rules that rate-limit the flows they match, each
// permit rule with a policer of its own, {vrf, 3 or 4, seq}.
#include "ip/policer.h"
#include "ip/route.h"
#include "ip/rulecmd.h"
#include "ip/services.h"
#include "ip/svc.h"

namespace zelko {

namespace {

constexpr int32_t kFlowspec4Dir = 3;
constexpr int32_t kFlowspec6Dir = 4;

template <class Rule>
void flowspecRule(cmd_args& a, vrf2rib_entry* (*vrfOf)(int), int32_t dir) {
    Rule r{};
    readRule(a, 6, r);
    int32_t vrf = a.num(2);
    vrf2rib_entry* v = vrfOf(vrf);
    if (a.del) {
        applyRule(true, v->flowspec, r, vrfList<Rule, &vrf2rib_entry::flowspec>(vrf));
        setPolicer(true, vrf, dir, r.seq, 0);
        return;
    }
    // The policer first: a frame that meets the new rule finds it (empty
    // until the next refill).
    // Bytes and interval are tokens 4 and 5: readRate reads 3 and 4.
    setPolicer(false, vrf, dir, r.seq, readRate(const_cast<char**>(a.tok) + 1));
    applyRule(false, v->flowspec, r, vrfList<Rule, &vrf2rib_entry::flowspec>(vrf));
}

}  // namespace

void cmd_flowspec4(cmd_args& a) { flowspecRule<acl4_rule>(a, vrf4, kFlowspec4Dir); }
void cmd_flowspec6(cmd_args& a) { flowspecRule<acl6_rule>(a, vrf6, kFlowspec6Dir); }

verdict svc_flowspec(frame& f, vrf2rib_entry& vrf, ip_packet& ip) {
    acl_hit h;
    // Fragments are matched like any packet; a deny rule exempts its flows.
    if (!aclFirst(vrf.flowspec, aclKey(f, ip), ip.ipLen, h) || h.action != kAclPermit) return proceed();
    if (!policerTake(rd(vrf.vrf), ip.v6 ? kFlowspec6Dir : kFlowspec4Dir, h.seq, ip.ipLen))
        return drop(ip.p, reason::flowspec);
    return proceed();
}

}  // namespace zelko
