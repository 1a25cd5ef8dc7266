// Lookup index: the writer side. A change copies the nodes on its path with
// the change applied, publishes the copy and retires what it replaced.
#include "tables/lpm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "base/fatal.h"
#include "tables/retire.h"

namespace zelko {

lpm_index lpmIndexes[kLpmIndexes];

namespace {

constexpr int kSlots = 1 << kLpmStride;
constexpr size_t kTopEntries = size_t(1) << kLpmTopBits;
constexpr size_t kTopBytes = kTopEntries * sizeof(uint64_t);
// A small index takes the direct array once it keeps more routes than
// kGrowAt, and gives it up below kShrinkAt; the gap keeps a table near the
// limit from changing form on every change.
constexpr int64_t kGrowAt = 8192;
constexpr int64_t kShrinkAt = 2048;

[[noreturn]] void outOfMemory() {
    if (!errno) errno = ENOMEM;
    fatal("error allocating memory");
}

// ---- handles -----------------------------------------------------------

int32_t nextHandle = 1;
std::vector<int32_t> freeHandles;

lpm_index& indexAt(int32_t h) { return lpmIndexes[h]; }

// ---- memory ------------------------------------------------------------

constexpr size_t kChunk = size_t(2) << 20;

// Whole 2 MB pages straight from the system, aligned so that the kernel
// can back them with huge pages.
void* hugeBlock(size_t size) {
    size_t span = size + kChunk;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) outOfMemory();
    auto* raw = static_cast<unsigned char*>(m);
    auto* p = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(raw) + kChunk - 1) & ~(kChunk - 1));
    if (p > raw) munmap(raw, size_t(p - raw));
    if (p + size < raw + span) munmap(p + size, size_t(raw + span - (p + size)));
    madvise(p, size, MADV_HUGEPAGE);  // a hint; without it the memory still works
    return p;
}

void releaseArray(void* p) { munmap(p, kTopBytes); }

// A node of n entries takes 8 + 8n bytes, rounded to 16, 32 or whole cache
// lines and aligned to that size, so that a node of up to seven entries
// never straddles two lines.
size_t nodeSize(uint32_t n) {
    size_t b = 8 + 8 * size_t(n);
    if (b <= 16) return 16;
    if (b <= 32) return 32;
    return (b + 63) & ~size_t(63);
}
uint32_t entriesOf(const uint64_t* nd) { return lpmPopcount(nd[0]); }

// Nodes are carved from 2 MB chunks on transparent huge pages, with a free
// list per size: a lookup that misses the caches should not miss the TLB
// as well. Chunks stay with the pool.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // every node its own allocation, so a use after release is reported
#else
constexpr bool kPooled = true;
#endif

struct nodePool {
    static constexpr size_t kMax = 8 + 8 * kSlots + 63;
    void* free[kMax / 16 + 1] = {};
    unsigned char* next = nullptr;
    size_t left = 0;
    int64_t booked = 0;

    void* carve(size_t size) {  // size a multiple of 64
        if (left < size) {  // the chunk's tail is too short: start another
            next = static_cast<unsigned char*>(hugeBlock(kChunk));
            left = kChunk;
            booked += int64_t(kChunk);
        }
        void* p = next;
        next += size;
        left -= size;
        return p;
    }
    void* take(size_t size) {
        void*& head = free[size / 16];
        if (!head) {
            if (size >= 64) return carve(size);
            // A line split into nodes of the small size.
            auto* line = static_cast<unsigned char*>(carve(64));
            for (size_t off = size; off < 64; off += size) give(line + off, size);
            return line;
        }
        void* p = head;
        head = *static_cast<void**>(p);
        return p;
    }
    void give(void* p, size_t size) {
        *static_cast<void**>(p) = free[size / 16];
        free[size / 16] = p;
    }
};
nodePool pool;

uint64_t* allocNode(lpm_index& ix, uint32_t n) {
    size_t size = nodeSize(n);
    void* p = kPooled ? pool.take(size) : std::aligned_alloc(size < 64 ? size : 64, size);
    if (!p) outOfMemory();
    ix.bytes += int64_t(size);
    ix.nodes++;
    return static_cast<uint64_t*>(p);
}

// Gives a node's memory back; its bit vector still tells its size.
void releaseNode(void* p) {
    auto* nd = static_cast<uint64_t*>(p);
    if (kPooled) pool.give(nd, nodeSize(entriesOf(nd)));
    else std::free(nd);
}

void releaseNodes(uint64_t e) {
    if (!(e & 1)) return;
    auto* nd = lpmNode(e);
    uint32_t n = entriesOf(nd);
    for (uint32_t i = 1; i <= n; i++) releaseNodes(nd[i]);
    releaseNode(nd);
}

// Nodes a change replaced. They are retired once the change has published
// what replaces them, not before: a reader that begins after a retirement
// must not be able to reach the retired node.
std::vector<uint64_t*> replaced;

void replace(lpm_index& ix, uint64_t* nd) {
    ix.bytes -= int64_t(nodeSize(entriesOf(nd)));
    ix.nodes--;
    replaced.push_back(nd);
}

void retireReplaced() {
    for (uint64_t* nd : replaced) retireWith(nd, releaseNode, grace::array);
    replaced.clear();
}

// The entry of 64 positions: their common leaf, or a node of their runs.
uint64_t compress(lpm_index& ix, const uint64_t* s) {
    uint64_t runs = 1;
    for (int v = 1; v < kSlots; v++) runs |= uint64_t(s[v] != s[v - 1]) << v;
    uint32_t n = lpmPopcount(runs);
    if (n == 1) return s[0];  // one child never fills a node: this is a leaf
    uint64_t* nd = allocNode(ix, n);
    nd[0] = runs;
    for (int v = 0, i = 0; v < kSlots; v++)
        if (runs >> v & 1) nd[++i] = s[v];
    // Nodes of more than one line are line-aligned: the tag says so.
    return reinterpret_cast<uint64_t>(nd) | (n >= 8 ? kLpmLines : 0) | 1;
}

void expand(const uint64_t* nd, uint64_t* s) {
    uint64_t runs = nd[0];
    for (int v = 0, i = 0; v < kSlots; v++) {
        i += int(runs >> v & 1);
        s[v] = nd[i];
    }
}

// ---- one change --------------------------------------------------------

int lenOf(uint64_t leaf) {
    if (!leaf) return -1;
    int32_t m;
    std::memcpy(&m, reinterpret_cast<const void*>(leaf), 4);
    return m < 0 ? 0 : m;
}

struct change {
    lpm_index* ix;
    uint64_t hi, lo;  // the prefix, bits beyond len zero
    int len;
    bool del;
    uint64_t rec;    // add: the new record; delete: the removed one
    uint64_t cover;  // delete: what its addresses fall back to

    // The 6 bits of the prefix from bit d on (zero past the address).
    uint32_t bitsAt(int d) const {
        if (d >= 128) return 0;
        if (d + kLpmStride <= 64) return uint32_t(hi << d >> 58);
        if (d >= 64) return uint32_t(lo << (d - 64) >> 58);
        return uint32_t(((hi << d) | (lo >> (64 - d))) >> 58);
    }
    // A leaf the prefix covers whole: an add wins over shorter (and its
    // own older) prefixes; a delete hands the removed record's addresses to
    // its cover.
    uint64_t onLeaf(uint64_t e) const {
        if (!del) return lenOf(e) <= len ? rec : e;
        return e == rec ? cover : e;
    }
};

uint64_t apply(const change& c, uint64_t e, int d);

// A node under construction: its runs in order, equal neighbours merged.
struct runList {
    uint64_t runs = 0;
    uint64_t val[kSlots];
    uint32_t n = 0;
    void push(uint32_t start, uint64_t v) {
        if (n && val[n - 1] == v) return;
        runs |= uint64_t(1) << start;
        val[n++] = v;
    }
};

// The entry of the runs (start bits, values) of a region at depth d with
// the change applied to the positions it covers. Only the runs the change
// meets are visited; the others are copied.
uint64_t applyRuns(const change& c, uint64_t e, uint64_t runs, const uint64_t* vals, int d) {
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
        uint64_t x = vals[k];
        if (b < lo || a > hi) {
            out.push(a, x);
            continue;
        }
        if (a < lo) out.push(a, x);
        uint64_t nx = apply(c, x, d + kLpmStride);
        changed |= nx != x;
        out.push(a > lo ? a : lo, nx);
        if (b > hi) out.push(hi + 1, x);
    }
    if (!changed) return e;
    if (e & 1) replace(*c.ix, lpmNode(e));
    if (out.n == 1) return out.val[0];  // one child never fills a node: a leaf
    uint64_t* nd = allocNode(*c.ix, out.n);
    nd[0] = out.runs;
    std::memcpy(nd + 1, out.val, 8 * size_t(out.n));
    return reinterpret_cast<uint64_t>(nd) | (out.n >= 8 ? kLpmLines : 0) | 1;
}

// The entry e of a region at depth d (the first d bits of the change's
// prefix) with the change applied.
uint64_t apply(const change& c, uint64_t e, int d) {
    if (e & 1) {
        const uint64_t* nd = lpmNode(e);
        return applyRuns(c, e, nd[0], nd + 1, d);
    }
    if (c.len <= d) return c.onLeaf(e);
    // The prefix ends inside a region of one answer: a delete finds nothing
    // of it there, an add splits the region.
    if (c.del) return e;
    return applyRuns(c, e, 1, &e, d);
}

// ---- the two forms -----------------------------------------------------

void storeEntry(uint64_t& at, uint64_t e) { std::atomic_ref<uint64_t>(at).store(e, std::memory_order_release); }

uint64_t topWord(const lpm_index& ix) {
    uint64_t t = ix.array ? reinterpret_cast<uint64_t>(ix.array) | kLpmTopBits : reinterpret_cast<uint64_t>(&ix.root);
    return t | (ix.deep ? kLpmDeep : 0);
}

// The array entries of the region of entry e at depth d, from position at.
void spread(lpm_index& ix, uint64_t e, int d, uint64_t* array, size_t at) {
    if (d == kLpmTopBits) {
        array[at] = e;
        return;
    }
    if (!(e & 1)) {
        for (size_t i = 0; i < size_t(1) << (kLpmTopBits - d); i++) array[at + i] = e;
        return;
    }
    auto* nd = lpmNode(e);
    uint64_t s[kSlots];
    expand(nd, s);
    for (int p = 0; p < kSlots; p++) spread(ix, s[p], d + kLpmStride, array, at + (size_t(p) << (kLpmTopBits - d - kLpmStride)));
    replace(ix, nd);
}

// The entry of the region at depth d from the array entries from at on.
uint64_t gather(lpm_index& ix, int d, const uint64_t* array, size_t at) {
    if (d == kLpmTopBits) return array[at];
    uint64_t s[kSlots];
    for (int p = 0; p < kSlots; p++) s[p] = gather(ix, d + kLpmStride, array, at + (size_t(p) << (kLpmTopBits - d - kLpmStride)));
    return compress(ix, s);
}

void grow(lpm_index& ix) {
    auto* array = static_cast<uint64_t*>(hugeBlock(kTopBytes));
    spread(ix, ix.root, 0, array, 0);
    ix.array = array;
    ix.bytes += int64_t(kTopBytes);
    // root keeps what it named: a reader that read the old first level may
    // still walk it, and the nodes it reaches stay until their grace ends.
    storeEntry(ix.top, topWord(ix));
}

void shrink(lpm_index& ix) {
    uint64_t root = gather(ix, 0, ix.array, 0);
    uint64_t* array = ix.array;
    storeEntry(ix.root, root);
    ix.array = nullptr;
    ix.bytes -= int64_t(kTopBytes);
    storeEntry(ix.top, topWord(ix));
    retireWith(array, releaseArray, grace::array);
}

void run(lpm_index& ix, change& c) {
    if (!ix.array) {
        uint64_t r = apply(c, ix.root, 0);
        if (r != ix.root) storeEntry(ix.root, r);
    } else {
        size_t first = size_t(c.hi >> (64 - kLpmTopBits)), n = 1;
        if (c.len < kLpmTopBits) n = size_t(1) << (kLpmTopBits - c.len);
        for (size_t i = first; i < first + n; i++) {
            uint64_t r = apply(c, ix.array[i], kLpmTopBits);
            if (r != ix.array[i]) storeEntry(ix.array[i], r);
        }
    }
    if (!ix.array && ix.routes > kGrowAt) grow(ix);
    else if (ix.array && ix.routes < kShrinkAt) shrink(ix);
    if ((lpmLoad(ix.top) & kLpmDeep) != (ix.deep ? kLpmDeep : 0)) storeEntry(ix.top, topWord(ix));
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

lpm_index* indexFor(prefix_tree& tree) {
    int32_t h = tree.index;
    if (h > 0) return &indexAt(h);
    if (!usable()) return nullptr;  // lookups stay with the tree
    if (!freeHandles.empty()) {
        h = freeHandles.back();
        freeHandles.pop_back();
    } else {
        if (nextHandle >= kLpmIndexes) return nullptr;  // lookups stay with the tree
        h = nextHandle++;
    }
    lpm_index& ix = indexAt(h);
    ix = lpm_index{};
    storeEntry(ix.top, topWord(ix));
    wr(tree.index, h);
    return &ix;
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
    lpm_index* ix = indexFor(tree);
    if (!ix) return;
    if (!old) {
        ix->routes++;
        if (len > 32) ix->deep++;
    }
    change c{};
    c.ix = ix;
    fill(c, rec, len);
    c.rec = reinterpret_cast<uint64_t>(rec);
    run(*ix, c);
}

void lpmDel(prefix_tree& tree, const void* rec, int len, const void* cover, int) {
    if (len < 0) len = 0;
    if (len > 128) return;
    if (tree.index <= 0) return;
    lpm_index& ix = indexAt(tree.index);
    ix.routes--;
    if (len > 32) ix.deep--;
    change c{};
    c.ix = &ix;
    fill(c, rec, len);
    c.del = true;
    c.rec = reinterpret_cast<uint64_t>(rec);
    c.cover = reinterpret_cast<uint64_t>(cover);
    run(ix, c);
}

void lpmFree(prefix_tree& tree) {
    int32_t h = tree.index;
    if (h <= 0) return;
    lpm_index& ix = indexAt(h);
    if (ix.array) {
        for (size_t i = 0; i < kTopEntries; i++) {
            uint64_t e = ix.array[i];
            if (!(e & 1)) continue;
            releaseNodes(e);
            // Neighbouring entries never share a node; nothing to skip.
        }
        releaseArray(ix.array);
    } else {
        releaseNodes(ix.root);
    }
    ix = lpm_index{};
    freeHandles.push_back(h);
    wr(tree.index, 0);
}

int64_t lpmPoolBytes() { return pool.booked; }

int64_t lpmBytes(const prefix_tree& tree) {
    const lpm_index* ix = lpmIndexOf(tree);
    return ix ? int64_t(sizeof(lpm_index)) + ix->bytes : 0;
}

}  // namespace zelko
