// Lookup index: the writer side. A change walks the strides its prefix
// passes, rewrites the ranges it covers and publishes what it rebuilt.
#include "tables/lpm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "tables/retire.h"

namespace zelko {

std::atomic<std::atomic<lpm_index*>*> lpmPages[kLpmPages];

namespace {

constexpr uint32_t kSpan = 65536;
// A sparse node with more ranges becomes dense, a dense one with fewer than
// kSparseAt becomes sparse again; the gap keeps a node near the limit from
// changing form on every change.
constexpr uint32_t kDenseAt = 4096;
constexpr uint32_t kSparseAt = 1024;
constexpr size_t kDenseBytes = sizeof(lpm_node) + 9 * size_t(kSpan);

// ---- handles -----------------------------------------------------------

int32_t nextHandle = 1;
std::vector<int32_t> freeHandles;

std::atomic<lpm_index*>& handleSlot(int32_t h) {
    std::atomic<lpm_index*>* page = lpmPages[h / kLpmPage].load(std::memory_order_relaxed);
    if (!page) {
        page = new std::atomic<lpm_index*>[kLpmPage]();
        lpmPages[h / kLpmPage].store(page, std::memory_order_release);
    }
    return page[h % kLpmPage];
}

[[noreturn]] void outOfMemory() {
    if (!errno) errno = ENOMEM;
    fatal("error allocating memory");
}

// ---- nodes -------------------------------------------------------------

size_t sparseBytes(uint32_t cap) { return lpmSlotsAt(cap) + 9 * size_t(cap); }
// Starts are padded and summarised as the search expects.
void padStarts(lpm_node* nd) {
    auto* b = reinterpret_cast<unsigned char*>(nd);
    auto* starts = reinterpret_cast<uint16_t*>(b + sizeof(lpm_node));
    uint32_t cap = nd->cap;
    for (uint32_t i = cap; i < lpmPad(cap); i++) starts[i] = 0xFFFF;
    uint32_t blocks = lpmBlocks(cap);
    auto* summary = reinterpret_cast<uint16_t*>(b + lpmSummaryAt(cap));
    for (uint32_t j = 0; j < lpmPad(blocks); j++) summary[j] = j < blocks ? starts[j * kLpmBlock] : 0xFFFF;
}
size_t nodeBytes(const lpm_node* nd) { return nd->cap ? sparseBytes(nd->cap) : kDenseBytes; }

struct ranges {
    uint16_t* start;  // null for a dense node
    uint64_t* slot;
    uint8_t* len;
};

ranges viewOf(lpm_node* nd) {
    auto* b = reinterpret_cast<unsigned char*>(nd);
    if (nd->cap == 0) {
        auto* slot = reinterpret_cast<uint64_t*>(b + sizeof(lpm_node));
        return {nullptr, slot, reinterpret_cast<uint8_t*>(slot + kSpan)};
    }
    auto* slot = reinterpret_cast<uint64_t*>(b + lpmSlotsAt(nd->cap));
    return {reinterpret_cast<uint16_t*>(b + sizeof(lpm_node)), slot, reinterpret_cast<uint8_t*>(slot + nd->cap)};
}

lpm_node* mutableNode(uint64_t s) { return reinterpret_cast<lpm_node*>(s & ~kLpmTagBits); }
// A node's slot: its address, the node bit and the lines a search reads.
// A node keeps its form for life, so the tag never changes under a reader.
uint64_t tagOf(lpm_node* nd) {
    uint64_t lines = nd->cap ? std::min<uint32_t>(lpmSparseLines(nd->cap), 31) : 0;
    return reinterpret_cast<uint64_t>(nd) | (lines << 1) | 1;
}

// Node memory. Nodes up to kPooledMax bytes are blocks of whole cache
// lines carved from 2 MB chunks on transparent huge pages, with a free list
// per size: a change replaces a node of the size it frees more often than
// not, and a lookup that misses the caches should not miss the TLB as well.
// Chunks stay with the pool (as the tree's slabs do). Larger nodes, the
// dense ones above all, get memory of their own, huge-page aligned.
constexpr size_t kGrain = 64;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPooledMax = 0;  // every node its own allocation, so a use after release is reported
#else
constexpr size_t kPooledMax = 16384;
#endif
constexpr size_t kChunk = size_t(2) << 20;

size_t blockSize(size_t bytes) { return (bytes + kGrain - 1) / kGrain * kGrain; }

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

struct nodePool {
    void* free[kPooledMax / kGrain + 1] = {};
    unsigned char* next = nullptr;
    size_t left = 0;
    int64_t booked = 0;

    void* take(size_t size) {
        void*& head = free[size / kGrain];
        if (void* p = head) {
            head = *static_cast<void**>(p);
            return p;
        }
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
    void give(void* p, size_t size) {
        *static_cast<void**>(p) = free[size / kGrain];
        free[size / kGrain] = p;
    }
};
nodePool pool;

size_t footprint(size_t bytes) {
    size_t b = blockSize(bytes);
    if (b <= kPooledMax) return b;
    return bytes < kChunk / 2 ? b : (bytes + kChunk - 1) / kChunk * kChunk;
}

lpm_node* allocNode(lpm_index& ix, size_t bytes) {
    size_t size = footprint(bytes);
    void* p = size <= kPooledMax ? pool.take(size) : size % kChunk ? std::aligned_alloc(kGrain, size) : hugeBlock(size);
    if (!p) outOfMemory();
    // A node's slot keeps its tag in the address's low bits.
    if (reinterpret_cast<uintptr_t>(p) & kLpmTagBits) fatal("lookup index node misaligned");
    ix.bytes += int64_t(size);
    ix.nodes++;
    return static_cast<lpm_node*>(p);
}

// Gives a node's memory back; its header still tells its size.
void releaseNode(void* p) {
    size_t size = footprint(nodeBytes(static_cast<lpm_node*>(p)));
    if (size <= kPooledMax) pool.give(p, size);
    else if (size % kChunk) std::free(p);
    else munmap(p, size);
}

// Nodes a change replaced. They are retired once the change has unlinked
// them (published what replaces them), not before: a reader that begins
// after a retirement must not be able to reach the retired node.
std::vector<lpm_node*> replaced;

void retireNode(lpm_index& ix, lpm_node* nd) {
    ix.bytes -= int64_t(footprint(nodeBytes(nd)));
    ix.nodes--;
    replaced.push_back(nd);
}

void freeTree(uint64_t s) {
    if (!isNode(s)) return;
    lpm_node* nd = mutableNode(s);
    ranges v = viewOf(nd);
    uint32_t n = nd->cap ? nd->n : kSpan;
    for (uint32_t i = 0; i < n; i++) freeTree(v.slot[i]);
    releaseNode(nd);
}

// Ranges a node is rebuilt from, one scratch list per stride so that a
// rebuild can recurse into its children.
struct scratch {
    std::vector<uint16_t> start;
    std::vector<uint64_t> slot;
    std::vector<uint8_t> len;
    void clear() {
        start.clear();
        slot.clear();
        len.clear();
    }
    // Adjacent ranges with the same answer are one range; a child is never
    // merged (each names its own position).
    void emit(uint32_t a, uint64_t s, uint8_t l) {
        if (!slot.empty() && slot.back() == s && len.back() == l && !isNode(s)) return;
        start.push_back(uint16_t(a));
        slot.push_back(s);
        len.push_back(l);
    }
    uint32_t n() const { return uint32_t(slot.size()); }
};
scratch work[8];

// ---- one change --------------------------------------------------------

struct change {
    lpm_index* ix;
    uint32_t addr[4];  // bits beyond len are zero
    int len;
    bool del;
    uint64_t rec;    // add: the new record; delete: the removed one
    uint64_t cover;  // delete: what its ranges fall back to
    uint8_t coverLen;

    uint32_t pos(int k) const { return (addr[k >> 1] >> ((k & 1) ? 0 : 16)) & 0xFFFF; }
    // The positions of stride k the prefix covers; descend: the prefix ends
    // below this stride, at position lo.
    void span(int k, uint32_t& lo, uint32_t& hi, bool& descend) const {
        int top = 16 * k;
        descend = false;
        if (len <= top) {
            lo = 0;
            hi = kSpan - 1;
        } else if (len <= top + 16) {
            lo = pos(k);
            hi = lo | ((1u << (top + 16 - len)) - 1);
        } else {
            lo = hi = pos(k);
            descend = true;
        }
    }
    // A leaf the prefix covers: an add wins over shorter (and its own older)
    // prefixes; a delete hands the removed record's ranges to its cover.
    void onLeaf(uint64_t& s, uint8_t& l) const {
        if (!del) {
            if (l <= len) {
                s = rec;
                l = uint8_t(len);
            }
        } else if (s == rec) {
            s = cover;
            l = coverLen;
        }
    }
};

uint64_t applyNode(const change& c, int k, uint64_t s, uint8_t& l);
uint64_t applyRanges(const change& c, int k, const uint16_t* st, const uint64_t* sl, const uint8_t* ln,
                     uint32_t n, bool& changed, uint8_t& outLen);

// The new answer for one position of stride k that holds (s, l).
uint64_t applyOne(const change& c, int k, bool descend, uint64_t s, uint8_t& l) {
    if (isNode(s)) return applyNode(c, k + 1, s, l);
    if (!descend) {
        c.onLeaf(s, l);
        return s;
    }
    if (c.del) return s;  // a leaf holds nothing deeper
    // The prefix ends below a leaf: the position becomes a node that keeps
    // the leaf's answer everywhere else.
    uint16_t zero = 0;
    uint8_t l0 = l;
    bool changed = false;
    return applyRanges(c, k + 1, &zero, &s, &l0, 1, changed, l);
}

// A node of the ranges in work[k]: a single leaf goes back to the parent,
// many ranges make a dense node.
uint64_t build(const change& c, int k, uint8_t& outLen) {
    scratch& o = work[k];
    uint32_t n = o.n();
    if (n == 1 && !isNode(o.slot[0])) {
        outLen = o.len[0];
        return o.slot[0];
    }
    outLen = 0;
    lpm_node* nd;
    if (n > kDenseAt) {
        nd = allocNode(*c.ix, kDenseBytes);
        nd->n = n;
        nd->cap = 0;
        ranges v = viewOf(nd);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t end = i + 1 < n ? o.start[i + 1] : kSpan;
            std::fill(v.slot + o.start[i], v.slot + end, o.slot[i]);
            std::memset(v.len + o.start[i], o.len[i], end - o.start[i]);
        }
    } else {
        nd = allocNode(*c.ix, sparseBytes(n));
        nd->n = n;
        nd->cap = n;
        ranges v = viewOf(nd);
        std::memcpy(v.start, o.start.data(), 2 * size_t(n));
        std::memcpy(v.slot, o.slot.data(), 8 * size_t(n));
        std::memcpy(v.len, o.len.data(), n);
        padStarts(nd);
    }
    return tagOf(nd);
}

// Rebuilds the ranges (st, sl, ln) of stride k with the change applied.
// Unchanged: returns 0 and leaves `changed` false.
uint64_t applyRanges(const change& c, int k, const uint16_t* st, const uint64_t* sl, const uint8_t* ln,
                     uint32_t n, bool& changed, uint8_t& outLen) {
    uint32_t lo, hi;
    bool descend;
    c.span(k, lo, hi, descend);
    // Children of the changed part rebuild into work[k + 1]; this stride's
    // list is filled in order around them.
    work[k].clear();
    for (uint32_t i = 0; i < n; i++) {
        uint32_t a = st[i], b = i + 1 < n ? uint32_t(st[i + 1]) - 1 : kSpan - 1;
        uint64_t s = sl[i];
        uint8_t l = ln[i];
        if (b < lo || a > hi) {
            work[k].emit(a, s, l);
            continue;
        }
        if (a < lo) work[k].emit(a, s, l);
        uint32_t pa = std::max(a, lo), pb = std::min(b, hi);
        uint8_t nl = l;
        uint64_t ns = applyOne(c, k, descend, s, nl);
        if (ns != s || nl != l) changed = true;
        work[k].emit(pa, ns, nl);
        if (b > pb) work[k].emit(pb + 1, s, l);
    }
    if (!changed) return 0;
    return build(c, k, outLen);
}

// Differences between a dense node's neighbours around p: its share of the
// range count.
uint32_t breaksAt(const ranges& v, uint32_t p) {
    uint32_t n = 0;
    if (p > 0 && (v.slot[p - 1] != v.slot[p] || v.len[p - 1] != v.len[p])) n++;
    if (p + 1 < kSpan && (v.slot[p + 1] != v.slot[p] || v.len[p + 1] != v.len[p])) n++;
    return n;
}

// A dense node changes in place, slot by slot.
uint64_t applyDense(const change& c, int k, lpm_node* nd, uint8_t& outLen) {
    ranges v = viewOf(nd);
    uint32_t lo, hi;
    bool descend;
    c.span(k, lo, hi, descend);
    for (uint32_t p = lo; p <= hi; p++) {
        uint64_t s = v.slot[p];
        uint8_t nl = v.len[p];
        uint64_t ns = applyOne(c, k, descend, s, nl);
        if (ns == s && nl == v.len[p]) continue;
        uint32_t before = breaksAt(v, p);
        std::atomic_ref<uint64_t>(v.slot[p]).store(ns, std::memory_order_release);
        v.len[p] = nl;
        nd->n = nd->n - before + breaksAt(v, p);
    }
    outLen = 0;
    if (nd->n >= kSparseAt) return tagOf(nd);
    scratch& o = work[k];
    o.clear();
    for (uint32_t p = 0; p < kSpan; p++) o.emit(p, v.slot[p], v.len[p]);
    uint64_t r = build(c, k, outLen);
    retireNode(*c.ix, nd);
    return r;
}

// The range of a sparse node that holds pos.
uint32_t rangeAt(const ranges& v, uint32_t n, uint32_t pos) {
    return uint32_t(std::upper_bound(v.start, v.start + n, uint16_t(pos)) - v.start) - 1;
}

// Applies the change to the node of slot s at stride k; the result
// replaces s in the parent (a leaf comes with its prefix length in l).
uint64_t applyNode(const change& c, int k, uint64_t s, uint8_t& l) {
    lpm_node* nd = mutableNode(s);
    if (nd->cap == 0) return applyDense(c, k, nd, l);
    ranges v = viewOf(nd);
    uint32_t lo, hi;
    bool descend;
    c.span(k, lo, hi, descend);
    if (descend) {
        // The prefix ends below one position. When that position is a child
        // that stays a child, only its slot changes: one store in place,
        // and this node's ranges stay as they are.
        uint32_t i = rangeAt(v, nd->n, lo);
        uint64_t child = v.slot[i];
        if (isNode(child)) {
            uint8_t cl = 0;
            uint64_t r = applyNode(c, k + 1, child, cl);
            if (r == child) return s;
            if (isNode(r)) {
                std::atomic_ref<uint64_t>(v.slot[i]).store(r, std::memory_order_release);
                return s;
            }
            // The child collapsed into a leaf: the ranges around it may merge.
            scratch& o = work[k];
            o.clear();
            for (uint32_t j = 0; j < nd->n; j++) {
                if (j == i) o.emit(v.start[j], r, cl);
                else o.emit(v.start[j], v.slot[j], v.len[j]);
            }
            uint64_t out = build(c, k, l);
            retireNode(*c.ix, nd);
            return out;
        }
    }
    bool changed = false;
    uint8_t nl = 0;
    uint64_t r = applyRanges(c, k, v.start, v.slot, v.len, nd->n, changed, nl);
    if (!changed) return s;
    retireNode(*c.ix, nd);
    l = nl;
    return r;
}

lpm_index* indexFor(prefix_tree& tree) {
    if (lpm_index* ix = lpmIndexOf(tree)) return ix;
    int32_t h;
    if (!freeHandles.empty()) {
        h = freeHandles.back();
        freeHandles.pop_back();
    } else {
        if (nextHandle >= kLpmPages * kLpmPage) return nullptr;  // lookups stay with the tree
        h = nextHandle++;
    }
    auto* ix = static_cast<lpm_index*>(std::calloc(1, sizeof(lpm_index)));
    if (!ix) outOfMemory();
    handleSlot(h).store(ix, std::memory_order_release);
    wr(tree.index, h);
    return ix;
}

void run(lpm_index& ix, change& c) {
    uint64_t s = ix.root;
    uint8_t l = ix.rootLen;
    uint64_t r;
    if (isNode(s)) {
        r = applyNode(c, 0, s, l);
    } else {
        uint16_t zero = 0;
        bool changed = false;
        uint8_t l0 = l;
        r = applyRanges(c, 0, &zero, &s, &l0, 1, changed, l);
        if (!changed) {
            r = s;
            l = ix.rootLen;
        }
    }
    if (r != s || l != ix.rootLen) {
        ix.rootLen = l;
        std::atomic_ref<uint64_t>(ix.root).store(r, std::memory_order_release);
    }
    for (lpm_node* nd : replaced) retireWith(nd, releaseNode, grace::array);
    replaced.clear();
}

void fill(change& c, const void* rec, int len) {
    int words = (len + 31) / 32;
    const auto* w = static_cast<const unsigned char*>(rec) + 4;
    for (int i = 0; i < 4; i++) {
        uint32_t a = 0;
        if (i < words) std::memcpy(&a, w + 4 * i, 4);
        int keep = len - 32 * i;  // bits of this word inside the prefix
        if (keep <= 0) a = 0;
        else if (keep < 32) a &= ~uint32_t(0) << (32 - keep);
        c.addr[i] = a;
    }
    c.len = len;
}

}  // namespace

void lpmAdd(prefix_tree& tree, const void* rec, int len) {
    if (len < 0) len = 0;  // the tree keeps such a record at its root
    if (len > 128) return;  // beyond any key: no lookup can reach it
    lpm_index* ix = indexFor(tree);
    if (!ix) return;
    change c{};
    c.ix = ix;
    fill(c, rec, len);
    c.rec = reinterpret_cast<uint64_t>(rec);
    run(*ix, c);
}

void lpmDel(prefix_tree& tree, const void* rec, int len, const void* cover, int coverLen) {
    if (len < 0) len = 0;
    if (len > 128) return;
    lpm_index* ix = lpmIndexOf(tree);
    if (!ix) return;
    change c{};
    c.ix = ix;
    fill(c, rec, len);
    c.del = true;
    c.rec = reinterpret_cast<uint64_t>(rec);
    c.cover = reinterpret_cast<uint64_t>(cover);
    c.coverLen = cover ? uint8_t(coverLen < 0 ? 0 : coverLen) : 0;
    run(*ix, c);
}

void lpmFree(prefix_tree& tree) {
    int32_t h = tree.index;
    if (h <= 0) return;
    std::atomic<lpm_index*>& slot = handleSlot(h);
    if (lpm_index* ix = slot.load(std::memory_order_relaxed)) {
        freeTree(ix->root);
        std::free(ix);
    }
    slot.store(nullptr, std::memory_order_release);
    freeHandles.push_back(h);
    tree.index = 0;
}

int64_t lpmPoolBytes() { return pool.booked; }

int64_t lpmBytes(const prefix_tree& tree) {
    lpm_index* ix = lpmIndexOf(tree);
    return ix ? int64_t(sizeof(lpm_index)) + ix->bytes : 0;
}

}  // namespace zelko
