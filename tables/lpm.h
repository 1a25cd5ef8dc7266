// Lookup index of a prefix tree: the packet path's longest-prefix match.
//
// The prefix tree stays the source of truth; the index is derived from it
// and changed by tree_add and tree_del in the same call, so it answers what
// tree_lpm answers for a full-width key (32 or 128 bits).
//
// Shape: a multibit trie of 6-bit strides compressed with population
// counts. An entry is a 32-bit word: 0 no route, another even value a route
// record (at lpmRecords + 32 * entry: records are cache-line aligned), an
// odd value a node (at lpmNodes + 8 * (entry - 1)). A plain node is one bit
// vector and its entries:
//
//   uint64_t runs;          bit v set: position v starts a new entry
//   uint32_t entry[n];      n = popcount(runs), 1 < n <= 64
//
// so the entry of position v is entry[popcount(runs & bits 0..v) - 1]:
// equal neighbours (a route covering many positions) share one entry, and a
// node of up to 14 entries fits one cache line. Leaves are pushed: every
// entry holds the answer for its addresses, covering prefixes included, so
// a lookup ends at the first leaf it meets.
//
// A chain of nodes that each hold one child and the same answer everywhere
// else (a lone long prefix: most IPv6 routes below their registry block)
// is one skip node of 16 bytes:
//
//   uint64_t head;          match << 10 | m << 1 (bit 0 clear)
//   uint32_t child, other;  the entry below the chain, the answer beside it
//
// which compares the next 6m bits (m <= 9) with match at once.
//
// A small index is a root entry and nodes from depth 0 on. Larger ones
// start with a direct array for the first 12 bits (4096 entries) or the
// first 18 (2^18 entries, 1 MB), then the same nodes from that depth on: an
// IPv4 lookup in a full table reads the array and one node line. A big
// IPv6 table takes a direct array of the first 24 bits (2^24 entries, 64 MB
// of address space on huge pages), of which only the pages of the
// registry blocks its routes lie in are ever written and read, so that it
// costs little memory and stays in cache while it spares a node level.
//
// One writer (the command thread). Nodes never change once reachable: a
// change copies the nodes on its path, publishes the new path with one
// release store (the root, or a direct array entry) and retires what it
// replaced, so a reader sees the old or the new answer for its key, and
// nothing it can reach is freed before the grace time and its frame mark
// allow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tables/tree.h"

namespace zelko {

constexpr int kLpmStride = 6;
constexpr int kLpmTopBits = 18;   // bits the direct array of a big index resolves
constexpr int kLpmFullBits = 24;  // and of a big IPv6 table

// One per tree, in a flat array addressed by the tree's handle, so that a
// lookup reaches it without loading a pointer.
struct alignas(64) lpm_index {
    uint32_t root;  // small form: the entry of the whole address space
    uint8_t bits;   // writer-only: the bits the first level resolves, 0, 12, 18 or 24
    bool off;       // writer-only: the index gave up, lookups go to the tree
    uint16_t spare;
    uint32_t written;  // writer-only: the 2 MB pages of a direct array written, a bit each
    // The first level: the address of the direct array (or of root), its
    // shift, kLpmDeep and kLpmOff (below).
    uint64_t top;
    // Writer-only from here.
    uint32_t* array;  // the direct array, or null
    int64_t bytes;    // memory of the nodes and the array
    int64_t nodes;
    int64_t routes;  // stored records the index keeps
    int64_t deep;    // of them, prefixes longer than 32 bits
};
static_assert(sizeof(lpm_index) == 64);
// The tree's index field names the index: its offset in lpmIndexes (0:
// none; the offset is below 2^24), or, for a table whose lookups need
// nothing but its direct array of 2^18 entries and the nodes below (no
// prefix longer than 32 bits: an IPv4 table of 8,192 routes or more), the
// array's address (2 MB aligned) shifted right by kLpmNamedShift, plus
// kLpmNamedTag: such a lookup needs no load of the index itself.
constexpr int32_t kLpmNamedTag = 1;
constexpr int kLpmNamedShift = 20;

// top: the address of the first level (64-byte aligned), in its low six
// bits the right shift that takes an address's first word to its first-
// level position (32 - the bits it resolves: 32, 20, 14 or 8), and two
// flags in the bits no user-space address has.
constexpr uint64_t kLpmShiftMask = 63;
// Set for good when a record lay beyond what an entry can name: every key
// then goes to the tree.
constexpr uint64_t kLpmOff = uint64_t(1) << 63;
// Set while the tree holds a prefix longer than 32 bits: a 32-bit key then
// goes to the tree, which alone tells such prefixes apart.
constexpr uint64_t kLpmDeep = uint64_t(1) << 62;

constexpr int32_t kLpmIndexes = 1 << 18;  // handles 1 to kLpmIndexes - 1
// Handle 0 (a tree without an index) is an index that is always off, so a
// lookup needs no test of the handle.
extern lpm_index lpmIndexes[kLpmIndexes];
// Where entries point: fixed once the first index is made.
extern const char* lpmNodes;
extern uint64_t lpmRecords;

// The index of a tree, or null when it has none (a tree that never held a
// record).
// The index a tree's field names by its offset.
inline const lpm_index* lpmIndexAt(int32_t name) {
    return reinterpret_cast<const lpm_index*>(reinterpret_cast<const char*>(lpmIndexes) +
                                              (uint32_t(name) & uint32_t((kLpmIndexes - 1) * sizeof(lpm_index))));
}

// The population count as one instruction. The library is built for the
// baseline x86-64, whose compiler would call a library routine instead; an
// index is only made where the processor has the instruction.
inline uint32_t lpmPopcount(uint64_t x) {
#if defined(__x86_64__) && !defined(__POPCNT__)
    uint64_t r;
    asm("popcntq %1, %0" : "=r"(r) : "r"(x));
    return uint32_t(r);
#else
    return uint32_t(__builtin_popcountll(x));
#endif
}

template <class T>
inline T lpmLoad(const T& e) {
    return std::atomic_ref<T>(const_cast<T&>(e)).load(std::memory_order_acquire);
}

// Set in the entry of a node larger than a cache line (they are kept in
// the upper half of the nodes' span).
constexpr uint32_t kLpmWide = uint32_t(1) << 28;
inline const uint32_t* lpmNode(uint32_t e) { return reinterpret_cast<const uint32_t*>(lpmNodes + (uint64_t(e ^ 1) << 3)); }
inline void* lpmRecord(uint32_t e) { return e ? reinterpret_cast<void*>(lpmRecords + (uint64_t(e) << 5)) : nullptr; }

// One step down from the node of entry e for the key bits at the top of k
// (and lo); the key moves on by the bits the node resolved. A plain node
// resolves 6 bits: every read is within it, the index being at least 1
// (bit 0 of runs is always set) and at most n. A skip node resolves 6m
// bits at once: the child when they match, its background leaf otherwise.
inline uint32_t lpmStep(uint32_t e, uint64_t& k, uint64_t& lo) {
    const uint32_t* nd = lpmNode(e);
    // A node of more than one line: its second line is asked for at once,
    // not after the bit vector arrives.
    __builtin_prefetch(reinterpret_cast<const char*>(nd) + ((e & kLpmWide) >> 22));
    uint64_t w;
    __builtin_memcpy(&w, nd, 8);
    uint32_t bits = kLpmStride;
    if (w & 1) [[likely]] {
        e = nd[1 + lpmPopcount(w << (63 - uint32_t(k >> 58)))];
    } else {
        bits = uint32_t(w >> 1 & 15) * kLpmStride;
        e = nd[3 - uint32_t(k >> (64 - bits) == w >> 10)];
    }
    k = (k << bits) | (lo >> (64 - bits));
    lo <<= bits;
    return e;
}

// The entry that answers a key below a first-level entry e that names a
// node, the key's bits after the first level's from the most significant
// on in hi (and lo, for IPv6).
inline uint32_t lpmBelow(uint32_t e, uint64_t hi, uint64_t lo) {
    while (e & 1) e = lpmStep(e, hi, lo);
    return e;
}

// The tree's index field, as a lookup reads it.
inline int32_t lpmName(const prefix_tree& tree) {
    // Acquire: what the field names was set up before the field was.
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(tree.index)).load(std::memory_order_acquire);
}
// The direct array a tree's field names (kLpmNamedTag set).
inline const uint32_t* lpmNamedArray(int32_t name) {
    return reinterpret_cast<const uint32_t*>((uint64_t(uint32_t(name)) << kLpmNamedShift) - (1u << kLpmNamedShift));
}

// The packet path's route lookups: the index, or the tree where the index
// cannot tell or the tree has none. They answer as tree_lpm does. A big
// IPv4 table's lookup is kept to few loads and instructions: a core
// overlaps as many lookups as its reorder window and load queue hold, so
// every instruction and load beside the misses costs.
inline void* lpmLookup4Top(const prefix_tree& tree, int32_t name, uint32_t addr);

[[gnu::always_inline]] inline void* lpmLookup4(const prefix_tree& tree, uint32_t addr) {
    int32_t name = lpmName(tree);
    if (name & kLpmNamedTag) [[likely]] {
        uint32_t e = lpmLoad(lpmNamedArray(name)[addr >> (32 - kLpmTopBits)]);
        if (e & 1) e = lpmBelow(e, uint64_t(addr) << (32 + kLpmTopBits), 0);
        return lpmRecord(e);
    }
    return lpmLookup4Top(tree, name, addr);
}

// The other forms, and the tree.
inline void* lpmLookup4Top(const prefix_tree& tree, int32_t name, uint32_t addr) {
    uint64_t t = lpmLoad(lpmIndexAt(name)->top);
    if (!(t & (kLpmDeep | kLpmOff))) [[likely]] {
        uint32_t shift = uint32_t(t & kLpmShiftMask);
        const auto* first = reinterpret_cast<const uint32_t*>(t - shift);
        uint32_t e = lpmLoad(first[uint64_t(addr) >> shift]);
        if (e & 1) [[unlikely]]
            e = lpmBelow(e, uint64_t(addr) << (64 - shift), 0);
        return lpmRecord(e);
    }
    int32_t key[2] = {32, int32_t(addr)};
    return lpm(tree, key);
}

inline void* lpmLookup6(const prefix_tree& tree, const uint32_t* addr) {
    int32_t name = lpmName(tree);
    uint64_t t = name & kLpmNamedTag ? reinterpret_cast<uint64_t>(lpmNamedArray(name)) | (32 - kLpmTopBits)
                                    : lpmLoad(lpmIndexAt(name)->top);
    if (!(t & kLpmOff)) [[likely]] {
        uint32_t shift = uint32_t(t & kLpmShiftMask);
        const auto* first = reinterpret_cast<const uint32_t*>(t & ~(kLpmDeep | kLpmShiftMask));
        uint32_t e = lpmLoad(first[uint64_t(addr[0]) >> shift]);
        if (e & 1) {
            // The key after the first level's 32 - shift bits (shift > 0).
            uint64_t hi = uint64_t(addr[0]) << 32 | addr[1], lo = uint64_t(addr[2]) << 32 | addr[3];
            uint32_t bits = 32 - shift;
            uint64_t h = (hi << bits) | ((lo >> 1) >> (63 - bits));
            e = lpmBelow(e, h, lo << bits);
        }
        return lpmRecord(e);
    }
    int32_t key[5] = {128, int32_t(addr[0]), int32_t(addr[1]), int32_t(addr[2]), int32_t(addr[3])};
    return lpm(tree, key);
}

// ---- the writer side, called by the tree's write operations --------------

// After rec was stored under its prefix of len bits, replacing old (or null
// for a new prefix).
void lpmAdd(prefix_tree& tree, const void* rec, int len, const void* old);
// After rec, stored under its prefix of len bits, was unlinked; cover is the
// record of the longest stored prefix shorter than len covering it (or
// null), coverLen its length.
void lpmDel(prefix_tree& tree, const void* rec, int len, const void* cover, int coverLen);
// Before a change of the prefix of rec (or key) is worked out in the tree:
// asks for the first-level entry the change starts at, so that its miss
// overlaps the tree's own walk.
void lpmWarm(const prefix_tree& tree, const void* rec);
// Releases the tree's index at once (test resets: no reader runs).
void lpmFree(prefix_tree& tree);

// Memory of a tree's index in bytes (0 without one; of a direct array of
// 2^18 entries or more, the 2 MB pages written), and the memory all
// indexes' small nodes are carved from (kept once booked).
int64_t lpmBytes(const prefix_tree& tree);
int64_t lpmPoolBytes();

// For tests: the routes above which a table takes the 2^24 array (returns
// the previous figure), and the bits a tree's first level resolves (-1
// without an index).
int64_t lpmSetFullAt(int64_t routes);
int lpmFirstBits(const prefix_tree& tree);

}  // namespace zelko
