// Access-list rules: every IP classifier (port ACLs and QoS, CoPP,
// flowspec, policy routing, NAT selection) is a sorted_table of these,
// keyed on seq. A packet's match key uses the same layout.
#pragma once

#include <cstdint>

#include "core/util.h"

struct acl4_rule {
    int32_t seq;     // key
    int32_t action;  // 0 permit, 1 deny, 2 punt
    int64_t pack;
    int64_t byte;
    int32_t pbrKind;  // 1 normal, 2 VRF, 3 next hop, 4 label; 0 outside policy routing
    int32_t pbrVrf;
    union {
        int32_t nexthop;  // policy routing
        int32_t meter;    // QoS
    };
    int32_t pbrLabel;
    uint32_t srcAddr;
    uint32_t srcMask;
    uint32_t trgAddr;
    uint32_t trgMask;
    int32_t proto;
    int32_t protoMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t trgPort;
    int32_t trgPortMask;
    int32_t tos;
    int32_t tosMask;
    int32_t flow;
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
};
// No padding: the matcher and the rule tables rely on this layout.
static_assert(sizeof(acl4_rule) == 104);

struct acl6_rule {
    int32_t seq;
    int32_t action;
    int64_t pack;
    int64_t byte;
    int32_t pbrKind;
    int32_t pbrVrf;
    union {
        int32_t nexthop;
        int32_t meter;
    };
    int32_t pbrLabel;
    uint32_t srcAddr[4];
    uint32_t srcMask[4];
    uint32_t trgAddr[4];
    uint32_t trgMask[4];
    int32_t proto;
    int32_t protoMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t trgPort;
    int32_t trgPortMask;
    int32_t tos;
    int32_t tosMask;
    int32_t flow;
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
};
static_assert(sizeof(acl6_rule) == 152);

// ---- exported operations -----------------------------------------------------

// Compares a packet's match key with a rule: 0 when every masked key field
// equals the rule's value (a value with bits outside its mask never
// matches), non-zero otherwise.
typedef int (*acl_matcher)(const void* key, const void* rule);

// Creates the rule table (one record of room, keyed on seq) if it has no
// buffer yet; otherwise nothing.
ZELKO_EXPORT void acl4init(sorted_table* table);
ZELKO_EXPORT void acl6init(sorted_table* table);
// Fills seq, action and the sixteen match fields of rule from consecutive
// tokens, the first of them two tokens after `tokens`.
ZELKO_EXPORT void readAcl4(acl4_rule* rule, char** tokens);
ZELKO_EXPORT void readAcl6(acl6_rule* rule, char** tokens);
// 0 for "permit", 2 for "punt", 1 (deny) for any other word.
ZELKO_EXPORT int readAclMod(const char* word);
ZELKO_EXPORT int acl4_matcher(const void* key, const void* rule);
ZELKO_EXPORT int acl6_matcher(const void* key, const void* rule);
// The first rule in seq order that matches key, after adding (1, bytes) to
// its counters; null when none matches. A linear walk of the records.
ZELKO_EXPORT void* search_ace(sorted_table* table, const void* key, acl_matcher matcher, int bytes);
// The action of that rule, counted the same way; 1 (deny) when none matches.
ZELKO_EXPORT int apply_acl(sorted_table* table, const void* key, acl_matcher matcher, int bytes);

namespace zelko {

// Actions of a rule.
enum : int32_t { kAclPermit = 0, kAclDeny = 1, kAclPunt = 2 };

// What the packet path learns of the rule that matched.
struct acl_hit {
    int32_t seq;
    int32_t action;
    int32_t pbrKind;
    int32_t pbrVrf;
    int32_t nexthop;  // policy routing: neighbour id; QoS: meter
    int32_t pbrLabel;
};

// Match key words of a packet, in this order: source address (1 or 4
// words), destination address, protocol, source port, destination port,
// TOS or traffic class, IPv4 identification or IPv6 flow label, security
// group tag.
constexpr int kAclKey4 = 8;
constexpr int kAclKey6 = 14;
struct acl_key {
    int v6;
    uint32_t w[kAclKey6];
};

// First match of a rule list for key, the same rule a walk in seq order
// finds; (1, bytes) counted to it. False when no rule matches. The list
// must exist (a buffer); its family is the key's.
bool aclFirst(const sorted_table& table, const acl_key& key, int bytes, acl_hit& hit);

// Compiles the list for the packet path and hangs the result on its
// directory (command thread).
void aclCompile(sorted_table& table);

// Where a rule list lives, by owner number (port or VRF), so that a compile
// put off for later finds the list again, or finds that its port is gone.
using rule_list_find = sorted_table* (*)(int32_t owner);
struct rule_list_ref {
    rule_list_find find;  // null: the list has no owner to find it by
    int32_t owner;
};

// After every change to a rule list (command thread). A short list, or one
// without an owner, is compiled at once. A long one drops its compiled form,
// so frames walk its records in seq order (the same first match) and see
// the change at once, and is compiled by aclSettle: a controller loading
// thousands of rules one line at a time pays for one compile per batch, not
// one per rule. A list is compiled at the latest kAclSettleMs after its
// first deferred change, even while lines keep coming.
void aclChanged(sorted_table& table, rule_list_ref ref);
constexpr int kAclEagerRules = 64;
constexpr int kAclSettleMs = 20;
// Compiles every list whose compile was put off; the command thread calls
// it when no command line is waiting.
void aclSettle();
bool aclPending();
// Whether a put-off compile has waited kAclSettleMs: then it is done even
// while other lines (routes, say) keep coming.
bool aclOverdue();

}  // namespace zelko
