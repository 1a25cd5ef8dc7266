// Lookup index: the writer side. A change copies the nodes on its path with
// the change applied, publishes the copy and retires what it replaced.
#include "tables/lpm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "base/fatal.h"
#include "tables/retire.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zelko {

lpm_index lpmIndexes[kLpmIndexes];
// Handle 0 answers from the tree. Set before any lookup can run.
[[maybe_unused]] const bool handleZeroOff = (lpmIndexes[0].top = kLpmOff, true);
const char* lpmNodes = nullptr;
uint64_t lpmRecords = 0;

namespace {

constexpr int kSlots = 1 << kLpmStride;
constexpr size_t kChunk = size_t(2) << 20;
constexpr int64_t kGrowAt = 8192;     // routes from which the 2^18 array pays
int64_t kFullAt = 1 << 17;  // and the 2^24 array (tests lower it)

[[noreturn]] void outOfMemory() {
    if (!errno) errno = ENOMEM;
    fatal("error allocating memory");
}

// ---- handles -----------------------------------------------------------

int32_t nextHandle = 1;
std::vector<int32_t> freeHandles;

lpm_index& indexAt(int32_t h) { return lpmIndexes[h]; }

// A tree whose field names its array finds its index in the word after
// the array's entries (the array's 2 MB page has room to spare).
constexpr size_t kOwnerAt = size_t(1) << kLpmTopBits;
static_assert((kOwnerAt + 1) * sizeof(uint32_t) <= kChunk);

int32_t handleOf(const prefix_tree& tree) {
    int32_t name = tree.index;
    if (!(name & kLpmNamedTag)) return name / int32_t(sizeof(lpm_index));
    return int32_t(lpmNamedArray(name)[kOwnerAt]);
}
int32_t handleOf(const lpm_index& ix) { return int32_t(&ix - lpmIndexes); }

// What the tree's field should name: the direct array while lookups need
// nothing else, the index otherwise.
int32_t nameOf(const lpm_index& ix) {
    if (ix.bits == kLpmTopBits && !ix.deep && !ix.off) {
        uint64_t a = reinterpret_cast<uint64_t>(ix.array);
        if (!(a & ((uint64_t(1) << kLpmNamedShift) - 1)) && (a >> kLpmNamedShift) < uint64_t(INT32_MAX))
            return int32_t(a >> kLpmNamedShift) + kLpmNamedTag;
    }
    return handleOf(ix) * int32_t(sizeof(lpm_index));
}
void publishName(prefix_tree& tree, const lpm_index& ix) {
    int32_t name = nameOf(ix);
    if (tree.index != name) std::atomic_ref<int32_t>(tree.index).store(name, std::memory_order_release);
}

// ---- memory ------------------------------------------------------------

// Whole 2 MB pages straight from the system, aligned so that the kernel
// can back them with huge pages.
void* hugeBlock(size_t size, int prot = PROT_READ | PROT_WRITE, int flags = 0) {
    size_t span = size + kChunk;
    void* m = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (m == MAP_FAILED) outOfMemory();
    auto* raw = static_cast<unsigned char*>(m);
    auto* p = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(raw) + kChunk - 1) & ~(kChunk - 1));
    if (p > raw) munmap(raw, size_t(p - raw));
    if (p + size < raw + span) munmap(p + size, size_t(raw + span - (p + size)));
    if (prot != PROT_NONE) madvise(p, size, MADV_HUGEPAGE);  // a hint; without it the memory still works
    return p;
}

// The memory of a direct array: the arrays of 2^18 entries and up take
// whole 2 MB pages, so that a huge page can back them (the 1 MB array gets
// a page of its own).
size_t arrayBytes(int bits) {
    size_t b = sizeof(uint32_t) << bits;
    return bits >= kLpmTopBits && b < kChunk ? kChunk : b;
}
// The arrays of 2^18 entries and up live on huge pages of their own.
bool hugeArray(int bits) { return bits >= kLpmTopBits; }
void releaseTop(void* p) { munmap(p, arrayBytes(kLpmTopBits)); }
void releaseFull(void* p) { munmap(p, arrayBytes(kLpmFullBits)); }
void releaseArray(void* p, int bits) {
    if (bits == kLpmFullBits) releaseFull(p);
    else if (hugeArray(bits)) releaseTop(p);
    else std::free(p);
}

// A node of n entries takes 8 + 4n bytes, rounded to 16, 32 or whole cache
// lines and aligned to that size, so that a node of up to 14 entries never
// straddles two lines.
size_t nodeSize(uint32_t n) {
    size_t b = 8 + 4 * size_t(n);
    if (b <= 16) return 16;
    if (b <= 32) return 32;
    return (b + 63) & ~size_t(63);
}

// All nodes live in one reserved span, so that an entry names a node by
// its offset; the span is committed 2 MB at a time, on transparent huge
// pages. Freed nodes go to a free list per size. Under AddressSanitizer a
// freed node is poisoned and never reused, so a reader that reaches one is
// reported.
constexpr size_t kSpan = size_t(4) << 30;  // 4 GB: some 300 full tables
static_assert(kSpan / 2 >> 3 == kLpmWide);

// A stack of node offsets in memory of its own, beside the pool's.
struct offsetStack {
    uint32_t* v = nullptr;
    size_t n = 0, cap = 0;
    bool empty() const { return n == 0; }
    uint32_t back() const { return v[n - 1]; }
    void pop_back() { n--; }
    void push_back(uint32_t x) {
        if (n == cap) {
            size_t ncap = cap ? 2 * cap : 4096;
            void* m = mmap(nullptr, ncap * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) outOfMemory();
            if (n) std::memcpy(m, v, n * 4);
            if (v) munmap(v, cap * 4);
            v = static_cast<uint32_t*>(m);
            cap = ncap;
        }
        v[n++] = x;
    }
};

struct nodePool {
    static constexpr size_t kMax = 8 + 4 * kSlots + 63;
    // Free nodes by size, as offsets: giving one back touches none of its
    // memory, which has long left the caches when its grace ends.
    offsetStack free[kMax / 16 + 1];
    char* base = nullptr;
    // Two areas: nodes of one line or less from the span's start, larger
    // ones from its middle on (kLpmWide), so that an entry tells a lookup
    // to ask for a large node's second line with its first.
    size_t used[2] = {0, kSpan / 2}, committed[2] = {0, kSpan / 2};
    size_t booked = 0;

    void start() {
        base = static_cast<char*>(hugeBlock(kSpan, PROT_NONE, MAP_NORESERVE));
        lpmNodes = base;
    }
    char* carve(size_t size) {  // size a multiple of 64
        int a = size > 64;
        if (used[a] + size > committed[a]) {
            if (committed[a] + kChunk > (a ? kSpan : kSpan / 2)) outOfMemory();
            if (mprotect(base + committed[a], kChunk, PROT_READ | PROT_WRITE) != 0) outOfMemory();
            madvise(base + committed[a], kChunk, MADV_HUGEPAGE);
            committed[a] += kChunk;
            booked += kChunk;
        }
        char* p = base + used[a];
        used[a] += size;
        return p;
    }
    char* take(size_t size) {
        offsetStack& list = free[size / 16];
        if (list.empty()) {
            if (size >= 64) return carve(size);
            // A line split into nodes of the small size.
            char* line = carve(64);
            for (size_t off = size; off < 64; off += size) list.push_back(uint32_t((line + off - base) / 16));
            return line;
        }
        char* p = base + uint64_t(list.back()) * 16;
        list.pop_back();
        // The next change of this size writes the next node on the list:
        // bring it in now, while that change is still to come.
        if (!list.empty()) __builtin_prefetch(base + uint64_t(list.back()) * 16, 1);
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
        return p;
    }
    void give(char* p, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(p, size);  // and never reused
#else
        free[size / 16].push_back(uint32_t((p - base) / 16));
#endif
    }
};
nodePool pool;

uint32_t* nodeAt(uint32_t e) { return const_cast<uint32_t*>(lpmNode(e)); }
uint64_t runsOf(const uint32_t* nd) {
    uint64_t r;
    std::memcpy(&r, nd, 8);
    return r;
}
bool isSkip(const uint32_t* nd) { return !(runsOf(nd) & 1); }
// Bytes a node takes.
size_t bytesOf(const uint32_t* nd) { return isSkip(nd) ? 16 : nodeSize(lpmPopcount(runsOf(nd))); }

// A node with the given runs and entries, as the entry that names it.
uint32_t makeNode(lpm_index& ix, uint64_t runs, const uint32_t* vals, uint32_t n) {
    size_t size = nodeSize(n);
    char* p = pool.take(size);
    std::memcpy(p, &runs, 8);
    std::memcpy(p + 8, vals, 4 * size_t(n));
    ix.bytes += int64_t(size);
    ix.nodes++;
    return uint32_t(uint64_t(p - pool.base) >> 3) | 1;
}

void releaseNode(uint32_t* nd) { pool.give(reinterpret_cast<char*>(nd), bytesOf(nd)); }

void releaseNodes(uint32_t e) {
    if (!(e & 1)) return;
    uint32_t* nd = nodeAt(e);
    uint32_t n = isSkip(nd) ? 1 : lpmPopcount(runsOf(nd));
    for (uint32_t i = 0; i < n; i++) releaseNodes(nd[2 + i]);
    releaseNode(nd);
}

// Nodes a change replaced. They are retired once the change has published
// what replaces them, not before: a reader that begins after a retirement
// must not be able to reach the retired node.
std::vector<uint32_t*> replaced;

void replace(lpm_index& ix, uint32_t e) {
    uint32_t* nd = nodeAt(e);
    ix.bytes -= int64_t(bytesOf(nd));
    ix.nodes--;
    replaced.push_back(nd);
}

// Retired nodes go in bags of kBag, each bag retired as one block once
// full: a route change replaces a node or two, and the retire list should
// not grow by as much (its scans for readers get more frequent as it
// grows). A node waits in the bag at most until the bag is full, which is
// only ever later than its unlink.
constexpr uint32_t kBag = 256;
struct bag {
    uint32_t n;
    uint32_t node[kBag];  // offset / 16 << 3 | size tag
};
bag* filling = nullptr;

// A node's size in three bits: 1 for 16 bytes, 2 for 32, 3 and up for 64
// bytes a line.
uint32_t sizeTag(size_t size) { return uint32_t(size <= 32 ? size / 16 : 2 + size / 64); }
size_t tagSize(uint32_t t) { return t <= 2 ? t * 16 : (t - 2) * 64; }

void releaseBag(void* p) {
    auto* b = static_cast<bag*>(p);
    for (uint32_t i = 0; i < b->n; i++) pool.give(pool.base + uint64_t(b->node[i] >> 3) * 16, tagSize(b->node[i] & 7));
    std::free(b);
}

void retireFilling() {
    if (filling) retireWith(filling, releaseBag, grace::array);
    filling = nullptr;
}

void retireReplaced() {
    for (uint32_t* nd : replaced) {
        if (!filling) {
            filling = static_cast<bag*>(std::malloc(sizeof(bag)));
            if (!filling) outOfMemory();
            filling->n = 0;
        }
        uint64_t off = uint64_t(reinterpret_cast<char*>(nd) - pool.base);
        filling->node[filling->n++] = uint32_t(off / 16) << 3 | sizeTag(bytesOf(nd));
        if (filling->n == kBag) retireFilling();
    }
    replaced.clear();
}

// A node under construction: its runs in order, equal neighbours merged.
struct runList {
    uint64_t runs = 0;
    uint32_t val[kSlots];
    uint32_t n = 0;
    void push(uint32_t start, uint32_t v) {
        if (n && val[n - 1] == v) return;
        runs |= uint64_t(1) << start;
        val[n++] = v;
    }
    // The entry of the positions: their common leaf, a skip node, or a
    // plain node.
    uint32_t make(lpm_index& ix) const;
};

constexpr uint32_t kSkipMax = 9;  // levels a skip node resolves: 54 bits

uint32_t makeSkip(lpm_index& ix, uint64_t match, uint32_t m, uint32_t child, uint32_t other) {
    char* p = pool.take(16);
    uint64_t head = match << 10 | uint64_t(m) << 1;
    std::memcpy(p, &head, 8);
    std::memcpy(p + 8, &child, 4);
    std::memcpy(p + 12, &other, 4);
    ix.bytes += 16;
    ix.nodes++;
    return uint32_t(uint64_t(p - pool.base) >> 3) | 1;
}

void replace(lpm_index& ix, uint32_t e);

// One position holding x and every other the leaf `other` is a skip node;
// below it a skip node with the same other answer joins it.
uint32_t runList::make(lpm_index& ix) const {
    if (n == 1) return val[0];
    uint32_t at = 64, x = 0, other = 0;
    uint64_t rest = runs & (runs - 1);  // the starts after position 0
    uint32_t second = uint32_t(__builtin_ctzll(rest));
    if (n == 2 && second == 1) at = 0, x = val[0], other = val[1];
    else if (n == 2 && second == 63) at = 63, x = val[1], other = val[0];
    else if (n == 3 && val[0] == val[2] && (rest & (rest - 1)) == uint64_t(1) << (second + 1))
        at = second, x = val[1], other = val[0];
    if (at == 64 || (other & 1)) return makeNode(ix, runs, val, n);
    uint64_t match = at;
    uint32_t m = 1;
    if (x & 1) {
        const uint32_t* nd = lpmNode(x);
        uint64_t head = runsOf(nd);
        uint32_t mx = uint32_t(head >> 1 & 15);
        if (!(head & 1) && nd[3] == other && mx < kSkipMax) {
            match = match << (kLpmStride * mx) | head >> 10;
            m += mx;
            uint32_t child = nd[2];
            replace(ix, x);
            x = child;
        }
    }
    return makeSkip(ix, match, m, x, other);
}

// The runs and entries of a node's 64 positions. A skip node of several
// levels shows its first as a plain node whose one child, made here (temp),
// is a skip node of the levels after it.
uint64_t view(lpm_index& ix, uint32_t e, uint32_t* vals, uint32_t& temp) {
    const uint32_t* nd = lpmNode(e);
    uint64_t head = runsOf(nd);
    temp = 0;
    if (head & 1) {
        std::memcpy(vals, nd + 2, 4 * size_t(lpmPopcount(head)));
        return head;
    }
    uint32_t m = uint32_t(head >> 1 & 15), child = nd[2], other = nd[3];
    uint64_t match = head >> 10;
    uint32_t at = uint32_t(match >> (kLpmStride * (m - 1)));
    uint32_t x = child;
    if (m > 1) x = temp = makeSkip(ix, match & ((uint64_t(1) << (kLpmStride * (m - 1))) - 1), m - 1, child, other);
    if (at == 0) {
        vals[0] = x, vals[1] = other;
        return 3;
    }
    if (at == 63) {
        vals[0] = other, vals[1] = x;
        return 1 | uint64_t(1) << 63;
    }
    vals[0] = other, vals[1] = x, vals[2] = other;
    return 1 | uint64_t(1) << at | uint64_t(1) << (at + 1);
}

// A node made by view that nothing took up: never published, so it goes
// at once.
void unmake(lpm_index& ix, uint32_t e) {
    ix.bytes -= 16;
    ix.nodes--;
    releaseNode(nodeAt(e));
}

// ---- records -----------------------------------------------------------

// An entry names a record by its distance from lpmRecords, in 32-byte units
// (records are 64-byte aligned, so the entry is even): up to 128 GB from
// the base. Records live in mappings the system places below the earlier
// ones, so the base is set 112 GB below the first record. False for a
// record beyond that reach.
bool encode(uint64_t rec, uint32_t& e) {
    e = 0;
    if (!rec) return true;
    uint64_t d = rec - lpmRecords;
    if (rec <= lpmRecords || d >= (uint64_t(1) << 37) || (d & 63)) return false;
    e = uint32_t(d >> 5);
    return true;
}

int lenOf(uint32_t leaf) {
    if (!leaf) return -1;
    int32_t m;
    std::memcpy(&m, lpmRecord(leaf), 4);
    return m < 0 ? 0 : m;
}

// ---- one change --------------------------------------------------------

struct change {
    lpm_index* ix;
    uint64_t hi, lo;  // the prefix, bits beyond len zero
    int len;
    bool del;
    uint32_t rec;  // add: the new record; delete: the removed one
    // add: what answered the prefix's addresses before, where no longer
    // prefix does (once known); delete: what the removed record's
    // addresses fall back to.
    mutable uint32_t prev;
    mutable bool known;

    // The 6 bits of the prefix from bit d on (zero past the address).
    uint32_t bitsAt(int d) const {
        if (d >= 128) return 0;
        if (d + kLpmStride <= 64) return uint32_t(hi << d >> 58);
        if (d >= 64) return uint32_t(lo << (d - 64) >> 58);
        return uint32_t(((hi << d) | (lo >> (64 - d))) >> 58);
    }
    // A leaf of a region at depth d the prefix covers whole. Inside the
    // prefix, a leaf is either what answered the prefix before, which an
    // add replaces (the record it replaces, or the prefix that covered it),
    // or a longer prefix, which stays. A leaf of the prefix's own region
    // (d = len) is the first; only where neither this nor the way down
    // told it does a leaf's length decide. A delete hands the removed
    // record's addresses to its cover.
    uint32_t onLeaf(uint32_t e, int d) const {
        if (del) return e == rec ? prev : e;
        if (!known && (d == len || lenOf(e) <= len)) {
            prev = e;
            known = true;
        }
        return e == prev && known ? rec : e;
    }
};

uint32_t apply(const change& c, uint32_t e, int d);

// The entry of the runs (start bits, values) of a region at depth d with
// the change applied to the positions it covers. Only the runs the change
// meets are visited; the others are copied.
uint32_t applyRuns(const change& c, uint32_t e, uint64_t runs, const uint32_t* vals, int d) {
    uint32_t lo = 0, hi = kSlots - 1;
    if (c.len > d) {
        lo = hi = c.bitsAt(d);
        if (c.len < d + kLpmStride) hi = lo | ((1u << (d + kLpmStride - c.len)) - 1);
    }
    runList out;
    bool changed = false;
    uint32_t n = lpmPopcount(runs);
    uint64_t rest = runs;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t a = uint32_t(__builtin_ctzll(rest));
        rest &= rest - 1;
        uint32_t b = rest ? uint32_t(__builtin_ctzll(rest)) - 1 : kSlots - 1;
        uint32_t x = vals[k];
        if (b < lo || a > hi) {
            out.push(a, x);
            continue;
        }
        if (a < lo) out.push(a, x);
        uint32_t nx = apply(c, x, d + kLpmStride);
        changed |= nx != x;
        out.push(a > lo ? a : lo, nx);
        if (b > hi) out.push(hi + 1, x);
    }
    if (!changed) return e;
    if (e & 1) replace(*c.ix, e);
    return out.make(*c.ix);
}

// The entry e of a region at depth d (the first d bits of the change's
// prefix) with the change applied.
uint32_t apply(const change& c, uint32_t e, int d) {
    if (e & 1) {
        uint32_t vals[kSlots], temp;
        uint64_t runs = view(*c.ix, e, vals, temp);
        uint32_t r = applyRuns(c, e, runs, vals, d);
        if (r == e && temp) unmake(*c.ix, temp);
        return r;
    }
    if (c.len <= d) return c.onLeaf(e, d);
    // The prefix ends inside a region of one answer: a delete finds nothing
    // of it there, an add splits the region, and that answer is what the
    // prefix had before.
    if (c.del) return e;
    if (!c.known) {
        c.prev = e;
        c.known = true;
    }
    return applyRuns(c, e, 1, &e, d);
}

// ---- the four forms ----------------------------------------------------
//
// The first level resolves 0, 12, 18 or 24 bits: the root alone for a small
// table, a direct array of 4096 entries (16 kB) from kMediumAt routes on,
// one of 2^18 entries (1 MB, on a huge page) from kGrowAt on, and for a
// table of mostly IPv6 routes (most longer than 32 bits) one of 2^24
// entries (64 MB of address space on huge pages, written only where routes
// lie) from kFullAt on; nodes below start at that depth. An IPv4 table
// keeps the 2^18 array however big: a 2^24 array of its routes is written
// whole, 64 MB that miss the caches on every lookup, where its nodes (some
// 14 MB for a million routes) mostly hit them. Each form is left again
// below a quarter of the routes that made it, so that a table near a limit
// does not change form on every change.
constexpr int64_t kMediumAt = 512;
constexpr int kMediumBits = 12;

void storeEntry(uint32_t& at, uint32_t e) { std::atomic_ref<uint32_t>(at).store(e, std::memory_order_release); }
// Entries [i, i + n) of a direct array written: the 2 MB pages they lie in
// are backed from now on.
void written(lpm_index& ix, size_t i, size_t n) {
    for (size_t c = i * 4 / kChunk; c <= ((i + n) * 4 - 1) / kChunk && c < 32; c++) ix.written |= uint32_t(1) << c;
}
uint32_t* firstLevel(lpm_index& ix) { return ix.bits ? ix.array : &ix.root; }
void storeTop(lpm_index& ix) {
    uint64_t t = reinterpret_cast<uint64_t>(firstLevel(ix)) | uint64_t(32 - ix.bits);
    t |= (ix.deep ? kLpmDeep : 0) | (ix.off ? kLpmOff : 0);
    std::atomic_ref<uint64_t>(ix.top).store(t, std::memory_order_release);
}

// The entries, at depth to, of the region of entry e at depth d, into
// array from position at. A fresh array from the system reads 0 already:
// the entries without a route are left alone, so the pages of an address
// range no route covers are never backed.
void spread(lpm_index& ix, uint32_t e, int d, int to, uint32_t* array, size_t at, bool zeroed) {
    size_t span = size_t(1) << (to - d);
    if (d == to || !(e & 1)) {
        if (e || !zeroed) {
            for (size_t i = 0; i < span; i++) array[at + i] = e;
            written(ix, at, span);
        }
        return;
    }
    uint32_t vals[kSlots], temp;
    uint64_t runs = view(ix, e, vals, temp), rest = runs;
    size_t unit = span >> kLpmStride;
    for (uint32_t k = 0, n = lpmPopcount(runs); k < n; k++) {
        uint32_t a = uint32_t(__builtin_ctzll(rest));
        rest &= rest - 1;
        uint32_t b = rest ? uint32_t(__builtin_ctzll(rest)) : kSlots;
        for (uint32_t p = a; p < b; p++) spread(ix, vals[k], d + kLpmStride, to, array, at + p * unit, zeroed);
    }
    replace(ix, e);
}

// The entry of the region at depth d from the entries at depth from in
// array, from position at on.
uint32_t gather(lpm_index& ix, int d, int from, const uint32_t* array, size_t at) {
    if (d == from) return array[at];
    runList out;
    size_t unit = size_t(1) << (from - d - kLpmStride);
    for (uint32_t p = 0; p < kSlots; p++) out.push(p, gather(ix, d + kLpmStride, from, array, at + p * unit));
    return out.make(ix);
}

void releaseSmallArray(void* p) { std::free(p); }

// The first level rebuilt to resolve bits bits. The nodes above the new
// depth are replaced, those below it are kept. The old first level stays
// as it was until its grace ends: a reader that read the old top may still
// walk it (root included, which only a later small form writes again).
void reform(prefix_tree& tree, lpm_index& ix, int bits) {
    uint32_t* old = firstLevel(ix);
    int was = ix.bits;
    uint32_t* array = nullptr;
    if (hugeArray(bits)) {
        array = static_cast<uint32_t*>(hugeBlock(arrayBytes(bits)));
    } else if (bits) {
        array = static_cast<uint32_t*>(std::aligned_alloc(64, arrayBytes(bits)));
        if (!array) outOfMemory();
    }
    uint32_t* to = array ? array : &ix.root;
    ix.written = 0;
    if (bits > was) {
        for (size_t i = 0; i < size_t(1) << was; i++) spread(ix, old[i], was, bits, to, i << (bits - was), hugeArray(bits));
    } else {
        uint32_t root = 0;
        for (size_t j = 0; j < size_t(1) << bits; j++) {
            uint32_t e = gather(ix, bits, was, old, j << (was - bits));
            if (array) array[j] = e;
            else root = e;
        }
        if (array) written(ix, 0, size_t(1) << bits);
        if (!array) storeEntry(ix.root, root);
    }
    ix.array = array;
    ix.bits = uint8_t(bits);
    ix.bytes += int64_t(arrayBytes(bits)) * (bits != 0) - int64_t(arrayBytes(was)) * (was != 0);
    storeTop(ix);
    // The tree stops naming the old array before the array is retired.
    if (bits == kLpmTopBits) array[kOwnerAt] = uint32_t(handleOf(ix));
    publishName(tree, ix);
    if (was == kLpmFullBits) retireWith(old, releaseFull, grace::array);
    else if (was == kLpmTopBits) retireWith(old, releaseTop, grace::array);
    else if (was) retireWith(old, releaseSmallArray, grace::array);
}

void run(prefix_tree& tree, lpm_index& ix, change& c) {
    uint32_t* first = firstLevel(ix);
    int bits = ix.bits;
    size_t at = size_t((c.hi >> 1) >> (63 - bits)), n = 1;
    if (c.len < bits) n = size_t(1) << (bits - c.len);
    for (size_t i = at; i < at + n; i++) {
        uint32_t r = apply(c, first[i], bits);
        if (r != first[i]) storeEntry(first[i], r);
    }
    if (bits) written(ix, at, n);
    int want = bits;
    if (bits == 0 && ix.routes > kMediumAt) want = kMediumBits;
    else if (bits == kMediumBits && ix.routes > kGrowAt) want = kLpmTopBits;
    else if (bits == kMediumBits && ix.routes < kMediumAt / 4) want = 0;
    else if (bits == kLpmTopBits && ix.routes < kGrowAt / 4) want = kMediumBits;
    else if (bits == kLpmTopBits && ix.routes > kFullAt && 2 * ix.deep > ix.routes) want = kLpmFullBits;
    else if (bits == kLpmFullBits && ix.routes < kFullAt / 4) want = kLpmTopBits;
    if (want != bits) reform(tree, ix, want);
    if (bool(lpmLoad(ix.top) & kLpmDeep) != (ix.deep > 0)) storeTop(ix);
    publishName(tree, ix);
    retireReplaced();
}

// Whether lookups can use an index here (see lpmPopcount).
bool usable() {
#if defined(__x86_64__) && !defined(__POPCNT__)
    static const bool ok = __builtin_cpu_supports("popcnt");
    return ok;
#else
    return true;
#endif
}

constexpr uint64_t kBelow = uint64_t(112) << 30;

// The tree's index, made on its first record. The bases entries are
// counted from are fixed before the first index can be seen.
lpm_index* indexFor(prefix_tree& tree, const void* rec) {
    int32_t h = handleOf(tree);
    if (h > 0) return &indexAt(h);
    if (!usable()) return nullptr;  // lookups stay with the tree
    if (!pool.base) {
        pool.start();
        uint64_t r = reinterpret_cast<uint64_t>(rec);
        lpmRecords = r > kBelow ? (r - kBelow) & ~uint64_t(63) : 0;
    }
    if (!freeHandles.empty()) {
        h = freeHandles.back();
        freeHandles.pop_back();
    } else {
        if (nextHandle >= kLpmIndexes) return nullptr;
        h = nextHandle++;
    }
    lpm_index& ix = indexAt(h);
    ix = lpm_index{};
    storeTop(ix);
    publishName(tree, ix);
    return &ix;
}

// The index gives up on a record it cannot name: from now on the tree
// answers every lookup, and changes leave the index alone.
void giveUp(prefix_tree& tree, lpm_index& ix) {
    ix.off = true;
    storeTop(ix);
    publishName(tree, ix);
}

void fill(change& c, const void* rec, int len) {
    uint32_t w[4] = {};
    std::memcpy(w, static_cast<const unsigned char*>(rec) + 4, size_t(len + 31) / 32 * 4);
    uint64_t hi = uint64_t(w[0]) << 32 | w[1], lo = uint64_t(w[2]) << 32 | w[3];
    if (len <= 64) {
        hi = len ? hi & ~uint64_t(0) << (64 - len) : 0;
        lo = 0;
    } else {
        lo &= ~uint64_t(0) << (128 - len);
    }
    c.hi = hi;
    c.lo = lo;
    c.len = len;
}

}  // namespace

void lpmAdd(prefix_tree& tree, const void* rec, int len, const void* old) {
    if (len < 0) len = 0;   // the tree keeps such a record at its root
    if (len > 128) return;  // beyond any key: no lookup can reach it
    lpm_index* ix = indexFor(tree, rec);
    if (!ix || ix->off) return;
    if (!old) {
        ix->routes++;
        // The first prefix longer than 32 bits sends 32-bit keys to the tree
        // before any entry names it.
        if (len > 32 && ix->deep++ == 0) {
            storeTop(*ix);
            publishName(tree, *ix);
        }
    }
    change c{};
    c.ix = ix;
    fill(c, rec, len);
    if (!encode(reinterpret_cast<uint64_t>(rec), c.rec)) return giveUp(tree, *ix);
    // The record replaced was named when it was added.
    c.known = encode(reinterpret_cast<uint64_t>(old), c.prev) && old;
    run(tree, *ix, c);
}

void lpmDel(prefix_tree& tree, const void* rec, int len, const void* cover, int) {
    if (len < 0) len = 0;
    if (len > 128) return;
    if (handleOf(tree) <= 0) return;
    lpm_index& ix = indexAt(handleOf(tree));
    if (ix.off) return;
    ix.routes--;
    if (len > 32) ix.deep--;
    change c{};
    c.ix = &ix;
    fill(c, rec, len);
    c.del = true;
    // Both were named when they were added.
    encode(reinterpret_cast<uint64_t>(rec), c.rec);
    encode(reinterpret_cast<uint64_t>(cover), c.prev);
    run(tree, ix, c);
}

void lpmWarm(const prefix_tree& tree, const void* rec) {
    int32_t h = handleOf(tree);
    if (h <= 0) return;
    const lpm_index& ix = indexAt(h);
    if (!ix.bits) return;
    uint32_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(rec) + 4, 4);
    __builtin_prefetch(ix.array + (w >> (32 - ix.bits)), 1);
}

void lpmFree(prefix_tree& tree) {
    int32_t h = handleOf(tree);
    if (h <= 0) return;
    lpm_index& ix = indexAt(h);
    // Neighbouring entries never share a node.
    uint32_t* first = firstLevel(ix);
    for (size_t i = 0; i < size_t(1) << ix.bits; i++) releaseNodes(first[i]);
    if (ix.bits) releaseArray(ix.array, ix.bits);
    ix = lpm_index{};
    ix.top = kLpmOff;
    freeHandles.push_back(h);
    wr(tree.index, 0);
    retireFilling();  // so that a test's reclaimAll leaves nothing behind
}

int64_t lpmPoolBytes() { return int64_t(pool.booked); }

int64_t lpmSetFullAt(int64_t routes) {
    int64_t was = kFullAt;
    kFullAt = routes;
    return was;
}

int lpmFirstBits(const prefix_tree& tree) {
    int32_t h = handleOf(tree);
    return h > 0 ? indexAt(h).bits : -1;
}

int64_t lpmBytes(const prefix_tree& tree) {
    int32_t h = handleOf(tree);
    if (h <= 0) return 0;
    const lpm_index& ix = indexAt(h);
    int64_t b = int64_t(sizeof(lpm_index)) + ix.bytes;
    if (hugeArray(ix.bits)) {
        int64_t backed = int64_t(lpmPopcount(ix.written)) * int64_t(kChunk);
        b += backed - int64_t(arrayBytes(ix.bits));
    }
    return b;
}

}  // namespace zelko
