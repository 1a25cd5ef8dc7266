// Port access lists on the packet path with their inspection sessions, and
// the session commands.
#include "ip/inspect.h"

#include "core/port.h"
#include "core/portcmd.h"
#include "ip/rulecmd.h"
#include "ip/services.h"
#include "ip/svc.h"
#include "tables/table.h"

namespace zelko {

// An inspection session takes precedence over the port's access list: a packet of a known flow is
// counted as received and proceeds without a rule being read. Without a session, portAclVerdict
// decides.
verdict svc_inacl(frame& f, ip_packet& ip) {
    port2vrf_entry& in = *f.portEntry;
    // Fragments carry no ports to match on (and may hide the ones of a
    // session): they go to the controller before any lookup.
    if (ip.frag) return puntLimited();
    hash_table& sessions = ip.v6 ? in.inspect6 : in.inspect4;
    if (hasSessions(sessions)) {
        if (void* s = findSession(sessions, ip, false)) {
            if (ip.v6) count(s, static_cast<inspect6_entry*>(s)->rxPack, static_cast<inspect6_entry*>(s)->rxByte, f.frameLen);
            else count(s, static_cast<inspect4_entry*>(s)->rxPack, static_cast<inspect4_entry*>(s)->rxByte, f.frameLen);
            return proceed();
        }
    }
    return portAclVerdict(f, ip.v6 ? in.inacl6 : in.inacl4, ip);
}

verdict svc_outacl(frame& f, port2vrf_entry& out, ip_packet& ip) {
    if (ip.frag) return puntLimited();
    hash_table& sessions = ip.v6 ? out.inspect6 : out.inspect4;
    if (hasSessions(sessions)) {
        // Sessions are keyed as the flow looks on arrival, so a departing packet is looked up with
        // the flag set; a hit counts on the tx side of the same record.
        if (void* s = findSession(sessions, ip, true)) {
            if (ip.v6) count(s, static_cast<inspect6_entry*>(s)->txPack, static_cast<inspect6_entry*>(s)->txByte, f.frameLen);
            else count(s, static_cast<inspect4_entry*>(s)->txPack, static_cast<inspect4_entry*>(s)->txByte, f.frameLen);
            return proceed();
        }
    }
    return portAclVerdict(f, ip.v6 ? out.outacl6 : out.outacl4, ip);
}

// Sessions are not consulted here: a bridged packet proceeds on a permit rule alone, while a deny
// and no match both end in puntLimited.
verdict bridgedAcl(frame& f, const ip_packet& ip) {
    const port2vrf_entry& in = *f.portEntry;
    if (ip.frag) return puntLimited();
    acl_hit h;
    if (aclFirst(ip.v6 ? in.inacl6 : in.inacl4, aclKey(f, ip), ip.ipLen, h) && h.action == kAclPermit)
        return proceed();
    return puntLimited();
}

namespace {

template <class Entry, int Words>
void session(cmd_args& a, hash_table port2vrf_entry::*table) {
    port2vrf_entry* e = portEntryOf(a.num(2));
    hash_table& t = e->*table;
    // The first command for a port sets its table up, even a delete. The key length counts 32-bit
    // words: 2 ports + 2 addresses + protocol = 5 for IPv4, and 2 + 4 + 4 + 1 = 11 for IPv6, which
    // leaves the counters out of the key.
    if (!hasSessions(t)) hasht_init(&t, sizeof(Entry), Words == 1 ? kInspect4Key : kInspect6Key);
    Entry s{};
    s.proto = a.num(3);
    if constexpr (Words == 1) {
        s.srcAddr = a.ipv4(4);
        s.trgAddr = a.ipv4(6);
    } else {
        a.ipv6(4, s.srcAddr);
        a.ipv6(6, s.trgAddr);
    }
    s.srcPort = a.num(5);
    s.trgPort = a.num(7);
    if (a.del) hasht_del(&t, &s);
    else hasht_add(&t, &s);
}

}  // namespace

void cmd_inspect4(cmd_args& a) { session<inspect4_entry, 1>(a, &port2vrf_entry::inspect4); }
void cmd_inspect6(cmd_args& a) { session<inspect6_entry, 4>(a, &port2vrf_entry::inspect6); }

}  // namespace zelko
