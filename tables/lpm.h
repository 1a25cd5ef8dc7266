// Lookup index of a prefix tree: the packet path's longest-prefix match.
//
// The prefix tree stays the source of truth; the index is derived from it
// and changed by tree_add and tree_del in the same call, so it answers what
// tree_lpm answers for a full-width key (32 or 128 bits).
//
// Shape: a trie of 16-bit strides. A slot is a tagged word: 0 no route, an
// even value the route record that wins there (records are 64-byte
// aligned), an odd value a node of the next stride. Nodes are 64-byte
// aligned too, and a node's slot keeps in bits 1-5 how many cache lines a
// search of it reads (0 for a dense node), so that a lookup fetches them all
// at once instead of one after another, and goes straight to a dense
// node's slot. A node maps its 16 key
// bits to slots as sorted ranges (a sparse node: the range starts, scanned
// eight at a time, then the slots) or, once it holds many ranges, as a direct array of 65536
// slots (a dense node). Leaves are pushed: every range holds the answer for
// its addresses, inherited prefixes included, so a lookup ends at the first
// leaf it meets: an IPv4 key reads at most two nodes, an IPv6 key eight.
//
// Invariants: each range also keeps the length of the prefix that won it
// (writer-only), so an add overrides exactly the ranges of shorter prefixes
// and a delete hands its ranges to the prefix that covers it; adjacent
// ranges of a sparse node differ; a node below the root holds more than one
// range or a child (a single leaf is stored in the parent instead).
//
// One writer (the command thread). Sparse nodes are copied on change,
// published with a release store and retired; dense nodes change slot by
// slot, each slot one pointer-sized store. A reader sees the old or the new
// answer for its key, and nothing it can reach is freed before the grace
// time and its frame mark allow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/util.h"
#include "tables/tree.h"

namespace zelko {

struct lpm_node {
    uint32_t n;    // ranges
    uint32_t cap;  // sparse: room for ranges; 0: dense
    // sparse: uint16_t start[cap], then (8-aligned) uint64_t slot[cap], uint8_t len[cap]
    // dense:  uint64_t slot[65536], uint8_t len[65536]
};
static_assert(sizeof(lpm_node) == 8);

struct lpm_index {
    uint64_t root;    // slot for the whole address space
    uint8_t rootLen;  // prefix length of a leaf root; writer-only, as the rest
    int64_t bytes;    // memory of the nodes
    int64_t nodes;
};

constexpr uint64_t kLpmTagBits = 63;
inline bool isNode(uint64_t s) { return s & 1; }
inline const lpm_node* nodeOf(uint64_t s) { return reinterpret_cast<const lpm_node*>(s & ~kLpmTagBits); }
// Cache lines of a node its slot announces: 0 dense, else 1 to 31.
inline uint32_t lpmLines(uint64_t s) { return uint32_t(s >> 1) & 31; }

// Sparse layout: the starts, padded with 0xFFFF to whole vectors of eight;
// above 64 ranges a summary of every 64th start, padded the same way, so
// that a search is a vector scan of the summary and one of a 64-range block.
constexpr uint32_t kLpmBlock = 64;
inline uint32_t lpmPad(uint32_t n) { return (n + 7) & ~7u; }
inline uint32_t lpmBlocks(uint32_t cap) { return cap > kLpmBlock ? (cap + kLpmBlock - 1) / kLpmBlock : 0; }
inline size_t lpmSummaryAt(uint32_t cap) { return sizeof(lpm_node) + 2 * size_t(lpmPad(cap)); }
inline size_t lpmSlotsAt(uint32_t cap) { return lpmSummaryAt(cap) + 2 * size_t(lpmPad(lpmBlocks(cap))); }

// How many of `lanes` starts (a multiple of eight) are at or before pos,
// counted over every lane rather than stopping at the first later one: the
// work is the same for every key, so there is no exit to mispredict.
// Padding counts only for pos 0xFFFF; callers clamp to the real count.
inline uint32_t lpmCountUpTo(const uint16_t* s, uint32_t lanes, uint32_t pos) {
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi16(int16_t(-0x8000));
    const __m128i key = _mm_set1_epi16(int16_t(uint16_t(pos ^ 0x8000)));
    uint32_t after = 0;
    for (uint32_t j = 0; j < lanes; j += 8) {
        __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j)), bias);
        after += uint32_t(__builtin_popcount(uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi16(v, key)))));
    }
    return lanes - after / 2;
#else
    uint32_t c = 0;
    while (c < lanes && s[c] <= pos) c++;
    return c;
#endif
}

// Cache lines a lookup reads in a sparse node of cap ranges: the header,
// the starts and the slots, all of them while the node has no summary,
// else the header's line alone.
inline uint32_t lpmSparseLines(uint32_t cap) {
    if (cap > kLpmBlock) return 1;
    return uint32_t((lpmSlotsAt(cap) + 8 * size_t(cap) + 63) / 64);
}

// The slot of one 16-bit position in the node of slot s.
inline uint64_t lpmStep(uint64_t s, uint32_t pos) {
    const auto* base = reinterpret_cast<const unsigned char*>(nodeOf(s));
    const uint32_t lines = lpmLines(s);
    if (lines == 0) {
        const auto* slots = reinterpret_cast<const uint64_t*>(base + sizeof(lpm_node));
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(slots[pos])).load(std::memory_order_acquire);
    }
    // Every line the search reads is requested before the first arrives.
    for (uint32_t j = 1; j < lines; j++) __builtin_prefetch(base + 64 * j);
    const uint32_t cap = reinterpret_cast<const lpm_node*>(base)->cap;
    // The last range starting at or before pos; start[0] is 0.
    const auto* starts = reinterpret_cast<const uint16_t*>(base + sizeof(lpm_node));
    uint32_t first = 0, lanes = cap;
    if (cap > kLpmBlock) {
        const auto* summary = reinterpret_cast<const uint16_t*>(base + lpmSummaryAt(cap));
        uint32_t blocks = lpmBlocks(cap);
        uint32_t b = std::min(lpmCountUpTo(summary, lpmPad(blocks), pos), blocks) - 1;
        first = b * kLpmBlock;
        lanes = std::min(kLpmBlock, cap - first);
    }
    uint32_t i = first + std::min(lpmCountUpTo(starts + first, lpmPad(lanes), pos), lanes) - 1;
    const auto* slots = reinterpret_cast<const uint64_t*>(base + lpmSlotsAt(cap));
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(slots[i])).load(std::memory_order_acquire);
}

// The index of a tree, or null when it has none (a tree that never held a
// record). The tree header keeps a small handle; the handles name indexes
// through pages that are never released.
constexpr int kLpmPage = 1024;
constexpr int kLpmPages = 1024;
extern std::atomic<std::atomic<lpm_index*>*> lpmPages[kLpmPages];

inline lpm_index* lpmIndexOf(const prefix_tree& tree) {
    int32_t h = rd(tree.index);
    if (h <= 0 || h >= kLpmPage * kLpmPages) return nullptr;
    std::atomic<lpm_index*>* page = lpmPages[h / kLpmPage].load(std::memory_order_acquire);
    return page ? page[h % kLpmPage].load(std::memory_order_acquire) : nullptr;
}

// The longest-prefix match of a full-width key (Words address words, host
// order, the first most significant), as tree_lpm gives it: the record, or
// null. False when the index cannot tell: a 32-bit key under a prefix
// longer than 32 bits, which only the tree resolves.
template <int Words>
inline bool lpmFind(const lpm_index& ix, const uint32_t* addr, void*& out) {
    uint64_t s = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(ix.root)).load(std::memory_order_acquire);
    for (int k = 0; k < 2 * Words && isNode(s); k++) {
        uint32_t pos = (addr[k >> 1] >> ((k & 1) ? 0 : 16)) & 0xFFFF;
        s = lpmStep(s, pos);
    }
    out = reinterpret_cast<void*>(s);
    return !isNode(s);
}

// The packet path's route lookups: the index, or the tree where the index
// cannot tell or the tree has none.
inline void* lpmLookup4(const prefix_tree& tree, uint32_t addr) {
    if (const lpm_index* ix = lpmIndexOf(tree)) {
        void* r;
        if (lpmFind<1>(*ix, &addr, r)) [[likely]]
            return r;
    }
    int32_t key[2] = {32, int32_t(addr)};
    return lpm(tree, key);
}

inline void* lpmLookup6(const prefix_tree& tree, const uint32_t* addr) {
    if (const lpm_index* ix = lpmIndexOf(tree)) {
        void* r;
        if (lpmFind<4>(*ix, addr, r)) [[likely]]
            return r;
    }
    int32_t key[5] = {128, int32_t(addr[0]), int32_t(addr[1]), int32_t(addr[2]), int32_t(addr[3])};
    return lpm(tree, key);
}

// ---- the writer side, called by the tree's write operations --------------

// After rec was stored (new or replacing) under its prefix of len bits.
void lpmAdd(prefix_tree& tree, const void* rec, int len);
// After rec, stored under its prefix of len bits, was unlinked; cover is the
// record of the longest stored prefix shorter than len covering it (or
// null), coverLen its length.
void lpmDel(prefix_tree& tree, const void* rec, int len, const void* cover, int coverLen);
// Releases the tree's index at once (test resets: no reader runs).
void lpmFree(prefix_tree& tree);

// Memory of a tree's index in bytes (0 without one), and the memory all
// indexes' small nodes are carved from (kept once booked).
int64_t lpmBytes(const prefix_tree& tree);
int64_t lpmPoolBytes();

}  // namespace zelko
