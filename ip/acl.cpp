// Access-list rules: their text form, the exported matchers and first-match
// walks, the compiled form the packet path uses, and the rule commands of
// the port access lists.
#include "ip/acl.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/command.h"
#include "core/portcmd.h"
#include "core/port.h"
#include "ip/classify.h"
#include "ip/rulecmd.h"
#include "tables/table.h"

namespace zelko {

namespace {

template <class Rule>
void readCommon(Rule& r, char** t) {
    r.seq = num(t[2]);
    r.action = readAclMod(t[3]);
    r.proto = num(t[4]);
    r.protoMask = num(t[5]);
}

template <class Rule>
void readTail(Rule& r, char** t) {
    r.srcPort = num(t[10]);
    r.srcPortMask = num(t[11]);
    r.trgPort = num(t[12]);
    r.trgPortMask = num(t[13]);
    r.tos = num(t[14]);
    r.tosMask = num(t[15]);
    r.flow = num(t[16]);
    r.flowMask = num(t[17]);
    r.sgt = num(t[18]);
    r.sgtMask = num(t[19]);
}

inline bool fits(int32_t key, int32_t mask, int32_t val) { return (key & mask) == val; }
inline bool fits(uint32_t key, uint32_t mask, uint32_t val) { return (key & mask) == val; }

template <class Rule>
bool tailFits(const Rule& k, const Rule& r) {
    return fits(k.proto, r.protoMask, r.proto) && fits(k.srcPort, r.srcPortMask, r.srcPort) &&
           fits(k.trgPort, r.trgPortMask, r.trgPort) && fits(k.tos, r.tosMask, r.tos) &&
           fits(k.flow, r.flowMask, r.flow) && fits(k.sgt, r.sgtMask, r.sgt);
}

// A linear first-match walk over the records, counting in the record.
void* firstRecord(sorted_table* table, const void* key, acl_matcher matcher, int bytes) {
    if (!table || !matcher) return nullptr;
    tableView v = viewOf(*table);
    for (int i = 0; i < v.count; i++) {
        unsigned char* rec = v.at(i);
        if (matcher(key, rec) != 0) continue;
        auto* r = reinterpret_cast<acl4_rule*>(rec);  // both layouts start {seq, action, pack, byte}
        count(r, r->pack, r->byte, bytes);
        return rec;
    }
    return nullptr;
}

bool keyFits(const acl_key& key, const uint32_t* m, const uint32_t* val, int words) {
    for (int i = 0; i < words; i++)
        if ((key.w[i] & m[i]) != val[i]) return false;
    return true;
}

// The walk in seq order over the records themselves, for a list whose
// compiled form is not there yet (or was set up by other means than the
// commands). Records do not change once in the list but for their counters.
template <class Rule>
bool walkRecords(const sorted_table& table, const acl_key& key, int bytes, acl_hit& hit) {
    constexpr int words = sizeof(Rule) == sizeof(acl6_rule) ? kAclKey6 : kAclKey4;
    if (rd(table.reclen) != int(sizeof(Rule))) return false;
    tableView v = viewOf(table);
    for (int i = 0; i < v.count; i++) {
        auto* r = reinterpret_cast<Rule*>(v.at(i));
        uint32_t m[kAclKey6], val[kAclKey6];
        bool ok;
        if constexpr (words == kAclKey6) ok = ruleWords6(*r, m, val);
        else ok = ruleWords4(*r, m, val);
        if (!ok || !keyFits(key, m, val, words)) continue;
        count(r, r->pack, r->byte, bytes);
        hit = {r->seq, r->action, r->pbrKind, r->pbrVrf, r->nexthop, r->pbrLabel};
        return true;
    }
    return false;
}

template <class Rule>
void applyRuleT(bool del, sorted_table& t, Rule& r, void (*init)(sorted_table*), rule_list_ref ref) {
    if (del) {
        // Removing from a list that does not exist must not create it: an
        // empty list is not the same as none (an empty ingress list punts
        // everything, an empty CoPP list drops all local traffic).
        if (!acquire(t.buffer)) return;
        table_del(&t, &r);
        aclChanged(t, ref);
        return;
    }
    init(&t);
    r.pack = 0;
    r.byte = 0;
    table_add(&t, &r);
    aclChanged(t, ref);
}

// Lists whose compile is put off, and since when the oldest has waited.
struct deferred_lists {
    std::vector<rule_list_ref> refs;
    std::chrono::steady_clock::time_point since;
};
deferred_lists& deferred() {
    static deferred_lists d;
    return d;
}

}  // namespace

// ---- compiled lists ------------------------------------------------------------

bool aclFirst(const sorted_table& table, const acl_key& key, int bytes, acl_hit& hit) {
    const tableDir* d = dirOf(table);
    if (!d) return false;
    if (void* cls = dirAux(d)) {
        const auto* head = static_cast<const cls_head*>(cls);
        if (head->v6 != key.v6) return false;
        int i = clsFind(cls, key.w);
        if (i < 0) return false;
        const cls_rule& r = clsRules(cls)[i];
        auto* rec = static_cast<acl4_rule*>(r.rec);  // both layouts start {seq, action, pack, byte}
        count(rec, rec->pack, rec->byte, bytes);
        hit = {r.seq, r.action, r.pbrKind, r.pbrVrf, r.nexthop, r.pbrLabel};
        return true;
    }
    return key.v6 ? walkRecords<acl6_rule>(table, key, bytes, hit) : walkRecords<acl4_rule>(table, key, bytes, hit);
}

void aclCompile(sorted_table& t) {
    tableView v = viewOf(t);
    // An empty list has nothing to compile (and no directory of its own).
    if (v.count <= 0) return;
    std::vector<void*> recs(size_t(v.count));
    for (int i = 0; i < v.count; i++) recs[size_t(i)] = v.at(i);
    void* blk = clsBuild(recs.data(), v.count, t.reclen == int(sizeof(acl6_rule)));
    if (!setTableAux(t, blk)) std::free(blk);
}

void aclChanged(sorted_table& t, rule_list_ref ref) {
    if (!ref.find || viewOf(t).count <= kAclEagerRules) return aclCompile(t);
    // The compiled form no longer tells the truth: without it frames walk
    // the records, which do.
    setTableAux(t, nullptr);
    deferred_lists& d = deferred();
    bool known = false;
    for (const rule_list_ref& r : d.refs) known = known || (r.find == ref.find && r.owner == ref.owner);
    if (!known) {
        if (d.refs.empty()) d.since = std::chrono::steady_clock::now();
        d.refs.push_back(ref);
    }
    if (aclOverdue()) aclSettle();
}

bool aclOverdue() {
    const deferred_lists& d = deferred();
    return !d.refs.empty() && std::chrono::steady_clock::now() - d.since >= std::chrono::milliseconds(kAclSettleMs);
}

void aclSettle() {
    deferred_lists& d = deferred();
    // Found again by owner: a port entry removed since has taken its lists
    // with it.
    for (const rule_list_ref& r : d.refs)
        if (sorted_table* t = r.find(r.owner)) aclCompile(*t);
    d.refs.clear();
}

bool aclPending() { return !deferred().refs.empty(); }

void applyRule(bool del, sorted_table& t, acl4_rule& r, rule_list_ref ref) { applyRuleT(del, t, r, acl4init, ref); }
void applyRule(bool del, sorted_table& t, acl6_rule& r, rule_list_ref ref) { applyRuleT(del, t, r, acl6init, ref); }

void readRule(const cmd_args& a, int first, acl4_rule& r) { readAcl4(&r, const_cast<char**>(a.tok) + first - 2); }
void readRule(const cmd_args& a, int first, acl6_rule& r) { readAcl6(&r, const_cast<char**>(a.tok) + first - 2); }

// ---- port access-list commands ---------------------------------------------

namespace {

template <class Rule, sorted_table port2vrf_entry::*List>
void portAcl(cmd_args& a) {
    Rule r{};
    readRule(a, 3, r);
    const int32_t port = a.num(2);
    port2vrf_entry* e = portEntryOf(port);
    applyRule(a.del, e->*List, r, portList<List>(port));
}

}  // namespace

void cmd_inacl4(cmd_args& a) { portAcl<acl4_rule, &port2vrf_entry::inacl4>(a); }
void cmd_inacl6(cmd_args& a) { portAcl<acl6_rule, &port2vrf_entry::inacl6>(a); }
void cmd_outacl4(cmd_args& a) { portAcl<acl4_rule, &port2vrf_entry::outacl4>(a); }
void cmd_outacl6(cmd_args& a) { portAcl<acl6_rule, &port2vrf_entry::outacl6>(a); }

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void acl4init(sorted_table* table) {
    if (!table->buffer) table_init(table, sizeof(acl4_rule), 1);
}

ZELKO_EXPORT void acl6init(sorted_table* table) {
    if (!table->buffer) table_init(table, sizeof(acl6_rule), 1);
}

ZELKO_EXPORT int readAclMod(const char* word) {
    if (!word) return kAclDeny;
    if (std::strcmp(word, "permit") == 0) return kAclPermit;
    if (std::strcmp(word, "punt") == 0) return kAclPunt;
    return kAclDeny;
}

ZELKO_EXPORT void readAcl4(acl4_rule* r, char** t) {
    readCommon(*r, t);
    r->srcAddr = ipv4(t[6]);
    r->srcMask = ipv4(t[7]);
    r->trgAddr = ipv4(t[8]);
    r->trgMask = ipv4(t[9]);
    readTail(*r, t);
}

ZELKO_EXPORT void readAcl6(acl6_rule* r, char** t) {
    readCommon(*r, t);
    ipv6(t[6], r->srcAddr);
    ipv6(t[7], r->srcMask);
    ipv6(t[8], r->trgAddr);
    ipv6(t[9], r->trgMask);
    readTail(*r, t);
}

ZELKO_EXPORT int acl4_matcher(const void* key, const void* rule) {
    const auto& k = *static_cast<const acl4_rule*>(key);
    const auto& r = *static_cast<const acl4_rule*>(rule);
    bool ok = fits(k.srcAddr, r.srcMask, r.srcAddr) && fits(k.trgAddr, r.trgMask, r.trgAddr) && tailFits(k, r);
    return ok ? 0 : 1;
}

ZELKO_EXPORT int acl6_matcher(const void* key, const void* rule) {
    const auto& k = *static_cast<const acl6_rule*>(key);
    const auto& r = *static_cast<const acl6_rule*>(rule);
    for (int i = 0; i < 4; i++)
        if (!fits(k.srcAddr[i], r.srcMask[i], r.srcAddr[i]) || !fits(k.trgAddr[i], r.trgMask[i], r.trgAddr[i]))
            return 1;
    return tailFits(k, r) ? 0 : 1;
}

ZELKO_EXPORT void* search_ace(sorted_table* table, const void* key, acl_matcher matcher, int bytes) {
    return firstRecord(table, key, matcher, bytes);
}

ZELKO_EXPORT int apply_acl(sorted_table* table, const void* key, acl_matcher matcher, int bytes) {
    void* r = firstRecord(table, key, matcher, bytes);
    return r ? rd(static_cast<acl4_rule*>(r)->action) : kAclDeny;
}
