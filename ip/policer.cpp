// Policers: the rate commands, the port output policer and the QoS
// classifiers of a port. The allowance is refilled by the counter export
// every 100 ms; frames only spend it.
#include "ip/policer.h"

#include "core/port.h"
#include "core/portcmd.h"
#include "ip/rulecmd.h"
#include "ip/services.h"
#include "ip/svc.h"
#include "tables/table.h"

namespace zelko {

void setPolicer(bool del, int32_t vrf, int32_t dir, int32_t meter, int64_t rate) {
    policer_entry p{};
    p.vrf = vrf;
    p.dir = dir;
    p.meter = meter;
    if (del) return hasht_del(&policer_table, &p);
    // A new or replaced policer starts empty: it passes nothing until the
    // next refill.
    p.rate = rate;
    p.avail = 0;
    hasht_add(&policer_table, &p);
}

namespace {

// "ratein"/"rateout": the policer {0, dir, port} and the port's field that
// names it. The policer exists before the port names it, and the port
// stops naming it before it goes.
void portRate(cmd_args& a, int32_t dir, int32_t port2vrf_entry::*field) {
    int32_t port = a.num(2);
    port2vrf_entry* e = portEntryOf(port);
    if (a.del) {
        wr(e->*field, 0);
        setPolicer(true, 0, dir, port, 0);
        return;
    }
    setPolicer(false, 0, dir, port, readRate(a.tok));
    wr(e->*field, port);
}

template <class Rule, sorted_table port2vrf_entry::*List>
void qosRule(cmd_args& a) {
    Rule r{};
    readRule(a, 4, r);
    r.meter = a.num(3);
    const int32_t port = a.num(2);
    applyRule(a.del, portEntryOf(port)->*List, r, portList<List>(port));
}

verdict qos(frame& f, const sorted_table& list, ip_packet& ip, int32_t dir, int extra) {
    if (ip.frag) return puntLimited();
    const int len = ip.ipLen + extra;
    acl_hit h;
    if (!aclFirst(list, aclKey(f, ip), len, h) || h.action != kAclPermit) return proceed();
    if (!policerTake(0, dir, h.nexthop, len)) return drop(ip.p, reason::qos);
    return proceed();
}

}  // namespace

void cmd_ratein(cmd_args& a) { portRate(a, 5, &port2vrf_entry::ratein); }
void cmd_rateout(cmd_args& a) { portRate(a, 6, &port2vrf_entry::rateout); }
void cmd_inqos(cmd_args& a) { setPolicer(a.del, 0, 1, a.num(2), readRate(a.tok)); }
void cmd_outqos(cmd_args& a) { setPolicer(a.del, 0, 2, a.num(2), readRate(a.tok)); }

void cmd_inqos4(cmd_args& a) { qosRule<acl4_rule, &port2vrf_entry::inqos4>(a); }
void cmd_inqos6(cmd_args& a) { qosRule<acl6_rule, &port2vrf_entry::inqos6>(a); }
void cmd_outqos4(cmd_args& a) { qosRule<acl4_rule, &port2vrf_entry::outqos4>(a); }
void cmd_outqos6(cmd_args& a) { qosRule<acl6_rule, &port2vrf_entry::outqos6>(a); }

verdict svc_inqos(frame& f, ip_packet& ip) {
    const port2vrf_entry& in = *f.portEntry;
    return qos(f, ip.v6 ? in.inqos6 : in.inqos4, ip, 1, 0);
}

// Egress QoS counts and charges two bytes more than the IP length.
verdict svc_outqos(frame& f, port2vrf_entry& out, ip_packet& ip) {
    return qos(f, ip.v6 ? out.outqos6 : out.outqos4, ip, 2, 2);
}

// The port output policer, charged from the outgoing ethertype on.
bool police_out(egress& e) {
    int32_t id = rd(e.port.rateout);
    return !policerTake(0, 6, id, int64_t(kFrameStart) + *e.frameLen - *e.ethPos);
}

}  // namespace zelko
