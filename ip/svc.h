// What the IP services share on the packet path: the match key of a packet,
// policer consumption and the inspection-session lookups.
#pragma once

#include "ip/acl.h"
#include "ip/forward.h"
#include "ip/inspect.h"
#include "ip/policer.h"

namespace zelko {

// The packet's match key as the access lists see it now (after NAT the
// translated addresses and ports).
inline acl_key aclKey(const frame& f, const ip_packet& ip) {
    acl_key k;
    k.v6 = ip.v6;
    int i = 0;
    const int words = ip.v6 ? 4 : 1;
    for (int j = 0; j < words; j++) k.w[i++] = ip.src[j];
    for (int j = 0; j < words; j++) k.w[i++] = ip.dst[j];
    k.w[i++] = uint32_t(ip.proto);
    k.w[i++] = uint32_t(ip.sport);
    k.w[i++] = uint32_t(ip.dport);
    k.w[i++] = uint32_t(ip.tos);
    // IPv4 rules match the identification field where IPv6 ones match the
    // flow label; the header checks made sure the 20 bytes are there.
    k.w[i++] = ip.v6 ? uint32_t(ip.flow) : get16(f.buf, ip.p + 4);
    k.w[i++] = uint32_t(f.ctx->sgt);
    for (; i < kAclKey6; i++) k.w[i] = 0;
    return k;
}

// Takes n bytes from the policer {vrf, dir, meter}. False (drop) when the
// policer is missing or its allowance is spent; the frame that crosses the
// allowance passes in full.
inline bool policerTake(int32_t vrf, int32_t dir, int32_t meter, int64_t n) {
    int32_t key[3] = {vrf, dir, meter};
    auto* p = static_cast<policer_entry*>(lookup(policer_table, key));
    if (!p) return false;
    int64_t avail = rd(p->avail);
    if (avail < 1) return false;
    wr(p->avail, avail - n);
    return true;
}

// Whether the port's session table has been given its buckets.
inline bool hasSessions(const hash_table& t) { return acquire(t.bucket[0].buffer) != nullptr; }

// The session of the flow (reversed: the flow a packet leaving the port
// answers), or null. Session keys are written as the flow arrives.
inline void* findSession(hash_table& t, const ip_packet& ip, bool reversed) {
    int32_t key[11];
    const int words = ip.v6 ? 4 : 1;
    int i = 0;
    key[i++] = reversed ? ip.dport : ip.sport;
    key[i++] = reversed ? ip.sport : ip.dport;
    const uint32_t* a = reversed ? ip.dst : ip.src;
    const uint32_t* b = reversed ? ip.src : ip.dst;
    for (int j = 0; j < words; j++) key[i++] = int32_t(a[j]);
    for (int j = 0; j < words; j++) key[i++] = int32_t(b[j]);
    key[i++] = ip.proto;
    return lookup(t, key);
}

// The verdict of a port access list whose rules decide (no session): permit
// goes on, punt punts, deny and no match are punted within the budget.
inline verdict portAclVerdict(const frame& f, const sorted_table& list, const ip_packet& ip) {
    acl_hit h;
    if (!aclFirst(list, aclKey(f, ip), ip.ipLen, h)) return puntLimited();
    if (h.action == kAclPermit) return proceed();
    if (h.action == kAclPunt) return punt();
    return puntLimited();
}

// The receiving port's access list for an IP frame on a bridging port: a
// fragment, a deny or punt rule and no match are punted within the budget,
// a permit rule bridges. The list must exist. For the bridged-IP filter.
verdict bridgedAcl(frame& f, const ip_packet& ip);

}  // namespace zelko
