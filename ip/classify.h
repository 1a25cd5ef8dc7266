// The compiled form of a rule list: a tuple-space classifier.
//
// Rules are grouped by their mask tuple (the masks of all eight fields).
// Within a group a packet can match only the rules whose values equal its
// key ANDed with the group's masks, so each group is one hash table from
// masked values to the first rule (in seq order) holding them. Groups are
// visited in the order of their first rule and the walk stops at the first
// group that cannot beat the best hit, which gives exactly the rule a walk
// in seq order finds, at the cost of one probe per distinct mask tuple
// rather than one compare per rule. Rules whose values have bits outside
// their masks never match and go into no group.
//
// The block is built by the command thread from the records of the list,
// is immutable once published, hangs on the list's directory (tables/
// table.h, dirAux) and is retired with it or when replaced. It points at the
// rule records, which do not move; a hit counts in the record itself.
#pragma once

#include <cstdint>

#include "ip/acl.h"

namespace zelko {

struct cls_rule {
    int32_t seq;
    int32_t action;
    int32_t pbrKind;
    int32_t pbrVrf;
    int32_t nexthop;
    int32_t pbrLabel;
    void* rec;  // the rule record: its counters
};
static_assert(sizeof(cls_rule) == 32);

struct cls_head {
    int32_t rules;     // cls_rule records after the head, in seq order
    int32_t groups;    // mask tuples
    int32_t words;     // key words (8 or 14)
    int32_t v6;
    int64_t groupsAt;  // byte offsets of the group and slot arrays
    int64_t slotsAt;
};

inline cls_rule* clsRules(void* blk) {
    return reinterpret_cast<cls_rule*>(static_cast<unsigned char*>(blk) + sizeof(cls_head));
}

// Mask and value words of a rule in key order; false when the rule can
// never match (a value bit outside its mask).
bool ruleWords4(const acl4_rule& r, uint32_t* mask, uint32_t* val);
bool ruleWords6(const acl6_rule& r, uint32_t* mask, uint32_t* val);

// A block for the n rule records of a list in seq order (family v6).
// malloc'd; the caller publishes it.
void* clsBuild(void* const* recs, int n, int v6);

// Index of the first matching rule, or -1.
int clsFind(const void* blk, const uint32_t* key);

}  // namespace zelko
