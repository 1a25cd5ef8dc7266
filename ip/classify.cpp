// Tuple-space classifier of the rule lists: build on the command thread,
// lookup on the packet path.
#include "ip/classify.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/util.h"

namespace zelko {

namespace {

// A group record: the key words its masks look at (most rules leave most
// fields open, so a group hashes and compares only those), their masks,
// then its first rule, its slot mask and the index of its first slot. A
// slot: the masked values of those words, then a rule index (-1 empty).
template <int K>
struct group {
    uint8_t words;     // key words with a non-zero mask
    uint8_t at[K];     // their positions in the key
    uint32_t mask[K];  // their masks (the first `words`)
    int32_t first;
    uint32_t slotMask;
    uint32_t slotBase;
};
template <int K>
struct slot {
    uint32_t val[K];
    int32_t index;
};

// One multiplier per key word: the products are independent, so the hash
// costs about one multiply of latency rather than one per word.
constexpr uint64_t kMul[kAclKey6] = {
    0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0xD6E8FEB86659FD93ull,
    0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull, 0x94D049BB133111EBull, 0xBF58476D1CE4E5B9ull,
    0x2545F4914F6CDD1Dull, 0x9FB21C651E98DF25ull, 0xA0761D6478BD642Full, 0xE7037ED1A0B428DBull,
    0x8EBC6AF09C88C6E3ull, 0x589965CC75374CC3ull,
};

inline uint32_t hashWords(const uint32_t* w, int n) {
    uint64_t h = 0;
    for (int i = 0; i < n; i++) h += uint64_t(w[i]) * kMul[i];
    h ^= h >> 31;
    return uint32_t(h >> 32) ^ uint32_t(h);
}

template <class Rule>
void headOf(Rule& r, cls_rule& c) {
    c.seq = r.seq;
    c.action = r.action;
    c.pbrKind = r.pbrKind;
    c.pbrVrf = r.pbrVrf;
    c.nexthop = r.nexthop;
    c.pbrLabel = r.pbrLabel;
    c.rec = &r;
}

template <int K, class Rule>
void* build(void* const* recs, int n) {
    using key = std::array<uint32_t, K>;
    struct members {
        int32_t first;
        std::vector<std::pair<key, int32_t>> vals;
    };
    std::map<key, members> byMask;
    for (int i = 0; i < n; i++) {
        const Rule& r = *static_cast<const Rule*>(recs[i]);
        key m, v;
        bool ok = K == kAclKey4 ? ruleWords4(reinterpret_cast<const acl4_rule&>(r), m.data(), v.data())
                                : ruleWords6(reinterpret_cast<const acl6_rule&>(r), m.data(), v.data());
        if (!ok) continue;
        auto [it, fresh_] = byMask.try_emplace(m, members{i, {}});
        it->second.vals.emplace_back(v, i);
    }

    std::vector<const std::pair<const key, members>*> order;
    size_t totalSlots = 0;
    std::vector<uint32_t> caps;
    for (auto& kv : byMask) order.push_back(&kv);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.first < b->second.first; });
    for (auto* g : order) {
        uint32_t cap = 2;
        while (cap < 2 * g->second.vals.size()) cap *= 2;
        caps.push_back(cap);
        totalSlots += cap;
    }

    const size_t groupsAt = sizeof(cls_head) + size_t(n) * sizeof(cls_rule);
    const size_t slotsAt = groupsAt + order.size() * sizeof(group<K>);
    const size_t bytes = slotsAt + totalSlots * sizeof(slot<K>);
    auto* blk = static_cast<unsigned char*>(std::malloc(bytes));
    if (!blk) {
        errno = ENOMEM;
        fatal("error allocating memory");
    }
    auto* head = reinterpret_cast<cls_head*>(blk);
    head->rules = n;
    head->groups = int32_t(order.size());
    head->words = K;
    head->v6 = K == kAclKey6;
    head->groupsAt = int64_t(groupsAt);
    head->slotsAt = int64_t(slotsAt);

    cls_rule* rules = clsRules(blk);
    for (int i = 0; i < n; i++) headOf(*static_cast<Rule*>(recs[i]), rules[i]);

    auto* groups = reinterpret_cast<group<K>*>(blk + groupsAt);
    auto* slots = reinterpret_cast<slot<K>*>(blk + slotsAt);
    for (size_t s = 0; s < totalSlots; s++) {
        std::memset(slots[s].val, 0, sizeof slots[s].val);
        slots[s].index = -1;
    }
    uint32_t base = 0;
    for (size_t gi = 0; gi < order.size(); gi++) {
        const auto& [mask, mem] = *order[gi];
        group<K>& g = groups[gi];
        std::memset(&g, 0, sizeof g);
        for (int i = 0; i < K; i++) {
            if (!mask[size_t(i)]) continue;
            g.at[g.words] = uint8_t(i);
            g.mask[g.words] = mask[size_t(i)];
            g.words++;
        }
        g.first = mem.first;
        g.slotMask = caps[gi] - 1;
        g.slotBase = base;
        for (const auto& [full, index] : mem.vals) {
            uint32_t val[K] = {};
            for (int j = 0; j < g.words; j++) val[j] = full[g.at[j]];
            uint32_t h = hashWords(val, g.words) & g.slotMask;
            for (;; h = (h + 1) & g.slotMask) {
                slot<K>& sl = slots[base + h];
                if (sl.index < 0) {
                    std::memcpy(sl.val, val, sizeof sl.val);
                    sl.index = index;
                    break;
                }
                // Equal values in one group: the earlier rule shadows the
                // later one for good.
                if (std::memcmp(sl.val, val, sizeof sl.val) == 0) break;
            }
        }
        base += caps[gi];
    }
    return blk;
}

template <int K>
int find(const void* blk, const uint32_t* key) {
    const auto* b = static_cast<const unsigned char*>(blk);
    const auto* head = reinterpret_cast<const cls_head*>(b);
    const auto* groups = reinterpret_cast<const group<K>*>(b + head->groupsAt);
    const auto* slots = reinterpret_cast<const slot<K>*>(b + head->slotsAt);
    int best = INT_MAX;
    for (int gi = 0; gi < head->groups; gi++) {
        const group<K>& g = groups[gi];
        if (g.first >= best) break;
        uint32_t m[K];
        const int n = g.words;
        for (int j = 0; j < n; j++) m[j] = key[g.at[j]] & g.mask[j];
        for (uint32_t h = hashWords(m, n) & g.slotMask;; h = (h + 1) & g.slotMask) {
            const slot<K>& sl = slots[g.slotBase + h];
            if (sl.index < 0) break;
            bool eq = true;
            for (int j = 0; j < n && eq; j++) eq = sl.val[j] == m[j];
            if (eq) {
                if (sl.index < best) best = sl.index;
                break;
            }
        }
    }
    return best == INT_MAX ? -1 : best;
}

}  // namespace

namespace {

// The words after the addresses are the same in both families, from word at
// on. False: a value has bits its mask does not cover (no key can match).
template <class R>
bool tailWords(const R& r, int at, int n, uint32_t* m, uint32_t* v) {
    m[at] = uint32_t(r.protoMask), v[at] = uint32_t(r.proto);
    m[at + 1] = uint32_t(r.srcPortMask), v[at + 1] = uint32_t(r.srcPort);
    m[at + 2] = uint32_t(r.trgPortMask), v[at + 2] = uint32_t(r.trgPort);
    m[at + 3] = uint32_t(r.tosMask), v[at + 3] = uint32_t(r.tos);
    m[at + 4] = uint32_t(r.flowMask), v[at + 4] = uint32_t(r.flow);
    m[at + 5] = uint32_t(r.sgtMask), v[at + 5] = uint32_t(r.sgt);
    for (int i = 0; i < n; i++)
        if (v[i] & ~m[i]) return false;
    return true;
}

}  // namespace

bool ruleWords4(const acl4_rule& r, uint32_t* m, uint32_t* v) {
    m[0] = r.srcMask, v[0] = r.srcAddr;
    m[1] = r.trgMask, v[1] = r.trgAddr;
    return tailWords(r, 2, kAclKey4, m, v);
}

bool ruleWords6(const acl6_rule& r, uint32_t* m, uint32_t* v) {
    for (int i = 0; i < 4; i++) {
        m[i] = r.srcMask[i], v[i] = r.srcAddr[i];
        m[4 + i] = r.trgMask[i], v[4 + i] = r.trgAddr[i];
    }
    return tailWords(r, 8, kAclKey6, m, v);
}

void* clsBuild(void* const* recs, int n, int v6) {
    return v6 ? build<kAclKey6, acl6_rule>(recs, n) : build<kAclKey4, acl4_rule>(recs, n);
}

int clsFind(const void* blk, const uint32_t* key) {
    return static_cast<const cls_head*>(blk)->v6 ? find<kAclKey6>(blk, key) : find<kAclKey4>(blk, key);
}

}  // namespace zelko
