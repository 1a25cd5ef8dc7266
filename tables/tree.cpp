// Prefix tree: insertion, deletion, cache rebuild and the exported calls.
#include "tables/tree.h"

#include "tables/counters.h"
#include "tables/lpm.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zelko {
namespace {

// A record copy on a cache line of its own, counted: a frame reads a
// route's kind, counters and next hop, which then share one line.
void* allocRecord(size_t n) { return allocCounted(n, 4, true); }

// Nodes and cache tables come from 2 MB chunks on transparent huge pages: a
// full table has millions of nodes, and a lookup that misses the caches
// would otherwise miss the TLB at every stride as well. Nothing is returned
// to the system while a tree holds a node (a tree only grows); tree_free
// hands a tree's nodes and caches back to the free lists for the next tree,
// and once every tree has given back all it held (a test reset) the chunks
// go back too, so that the next tree is laid out as a first one is.
template <size_t Size>
class slab {
public:
    void* take() {
        void* p;
        if (free_) {
            p = free_;
            free_ = *static_cast<void**>(free_);
        } else {
            if (left_ < Size) refill();
            p = next_;
            next_ += Size;
            left_ -= Size;
        }
        live_++;
        std::memset(p, 0, Size);
        return p;
    }
    void give(void* p) {
        *static_cast<void**>(p) = free_;
        free_ = p;
        if (--live_ == 0) release();
    }

private:
    static constexpr size_t kChunk = size_t(2) << 20;
    void refill() {
        void* c = std::aligned_alloc(kChunk, kChunk);
        if (!c) {
            if (!errno) errno = ENOMEM;
            fatal("error allocating memory");
        }
        madvise(c, kChunk, MADV_HUGEPAGE);  // a hint; without it the chunk still works
        // The chunks are chained through their first line.
        *static_cast<void**>(c) = chunks_;
        chunks_ = c;
        next_ = static_cast<unsigned char*>(c) + kChunkHead;
        left_ = kChunk - kChunkHead;
    }
    void release() {
        while (void* c = chunks_) {
            chunks_ = *static_cast<void**>(c);
            std::free(c);
        }
        free_ = nullptr;
        next_ = nullptr;
        left_ = 0;
    }
    static constexpr size_t kChunkHead = 64;
    void* free_ = nullptr;
    unsigned char* next_ = nullptr;
    size_t left_ = 0;
    size_t live_ = 0;
    void* chunks_ = nullptr;
};

bool indexUpkeep = true;

using cacheTable = prefix_node* [256];
slab<sizeof(prefix_node)> nodeSlab;
slab<sizeof(cacheTable)> cacheSlab;

int32_t word(const void* rec, int i) {
    int32_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(rec) + 4 * size_t(i), 4);
    return w;
}

int bitOf(const void* rec, int i) { return (uint32_t(word(rec, 1 + i / 32)) >> (31 - i % 32)) & 1; }
// The eight bits from bit i on, i a multiple of 8: a stride's cache index.
int byteOf(const void* rec, int i) { return (uint32_t(word(rec, 1 + i / 32)) >> (24 - i % 32)) & 0xFF; }

// Depth below its top of the node that entry b of a cache names. Short of
// the bottom, that node has no children, so every entry of its range names
// it and the other half of the next larger block does not.
int depthIn(prefix_node* const* cache, int b) {
    prefix_node* x = cache[b];
    int m = 0;
    while (m < 8 && cache[b ^ (1 << m)] == x) m++;
    return 8 - m;
}

// Address bits a record of reclen bytes can carry after its length word.
int64_t addressBits(int reclen) { return reclen >= 4 ? int64_t(reclen / 4 - 1) * 32 : 0; }

// True when a node was created.
bool linkChild(prefix_node*& slot) {
    if (slot) return false;
    auto* n = static_cast<prefix_node*>(nodeSlab.take());
    publish(slot, n);  // cleared before it becomes reachable
    return true;
}

// Rebuilds a top; the root's best is its own record. A root without
// children keeps no cache: its entries would all name the root itself, and
// a lookup without a cache answers the root's best, which is what the
// entries would have given. A VRF that holds no route but a default one
// thus costs no cache table.
void rebuild(prefix_tree* tree, prefix_node* top) {
    if (top != &tree->root || top->zero || top->one) tree_cache(top);
    if (top == &tree->root) publish(tree->root.best, tree->root.value);
}

// The cache fill of one node's range [lo, hi) of its top's cache. Entries
// covered by a child are written by the child, so a node fills only the part
// of its range that no child covers: the same table as filling the whole
// range at every level, with hi - lo stores instead of eight times that.
// Live: the table is in use, so each entry is one pointer store, and only
// where it changes.
template <bool Live>
void fillCache(prefix_node** cache, prefix_node* node, void* inherited, int lo, int hi) {
    if (!node) return;
    if (void* v = node->value) inherited = v;
    if (hi - lo < 256 && node->best != inherited) publish(node->best, inherited);
    auto put = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            if constexpr (Live) {
                if (cache[i] != node) publish(cache[i], node);
            } else {
                cache[i] = node;
            }
        }
    };
    if (hi - lo < 2) return put(lo, hi);
    int mid = lo + (hi - lo) / 2;
    if (node->zero) fillCache<Live>(cache, node->zero, inherited, lo, mid);
    else put(lo, mid);
    if (node->one) fillCache<Live>(cache, node->one, inherited, mid, hi);
    else put(mid, hi);
}

// Sets to v the best of every candidate that holds no record, and of every
// node below one, down to the stride's bottom, that no record of its own
// separates from it (a node with a record names that one, and so does
// everything below it). The candidates, at most two, sit at `level` (1 to
// 8) of one stride. Level by level, each level's nodes asked for together,
// so that their misses overlap instead of following one another down the
// trie; a level of a stride holds at most 256 nodes.
void spreadLevels(prefix_node* a, prefix_node* b, void* v, int level) {
    prefix_node* lists[2][256];
    prefix_node** cur = lists[0];
    prefix_node** next = lists[1];
    int n = 0;
    if (a) cur[n++] = a;
    if (b) cur[n++] = b;
    for (; n > 0; level++) {
        int m = 0;
        for (int i = 0; i < n; i++) {
            prefix_node* x = cur[i];
            if (x->value) continue;
            if (x->best != v) publish(x->best, v);
            if (level == 8) continue;  // the stride's bottom: the next top
            if (prefix_node* c = x->zero) {
                __builtin_prefetch(c);
                next[m++] = c;
            }
            if (prefix_node* c = x->one) {
                __builtin_prefetch(c);
                next[m++] = c;
            }
        }
        std::swap(cur, next);
        n = m;
    }
}

// The bests of a top's own stride after the top's record changed (added,
// replaced or removed): what no record below separates from the top names
// the top's record. Structure and cache entries stay.
void spreadTop(prefix_node* top) { spreadLevels(top->zero, top->one, top->value, 1); }

// A change below a node of a stride alters only the entries of that node's
// range and the bests of its subtree; what the node inherits comes from the
// nodes above it. Refilling that range gives what a whole rebuild would.
struct spot {
    prefix_node* node = nullptr;
    void* inherited = nullptr;  // deepest record from the top down to node's parent
    int lo = 0, span = 256;     // node's range in the top's cache
};

// The path through one stride as a change follows it.
struct stride {
    prefix_node* top;
    spot grown{};  // the first node on the path that gained children, if any
    spot at{top, nullptr, 0, 256};  // the node the path has reached

    spot here(prefix_node* node) const { return {node, at.inherited, at.lo, at.span}; }
    void descend(prefix_node* node, int bit) {
        if (node->value) at.inherited = node->value;
        at.span >>= 1;
        if (bit) at.lo += at.span;
    }
    // Brings the top's cache up to date after a change below `changed`.
    void settle(prefix_tree* tree, const spot& changed) const {
        if (!top->cache || changed.span >= 256) return rebuild(tree, top);
        fillCache<true>(top->cache, changed.node, changed.inherited, changed.lo, changed.lo + changed.span);
    }
    // The same when only the record of `changed.node` came, went or was
    // replaced: no node came or went, so every cache entry stays, and only
    // the bests from that node down change, as far as no record of their
    // own separates them from it.
    void settleRecord(prefix_tree* tree, const spot& changed) const {
        if (!top->cache || changed.span >= 256) return rebuild(tree, top);
        prefix_node* n = changed.node;
        void* v = n->value ? n->value : changed.inherited;
        spreadBelow(n, v, 8 - __builtin_ctz(unsigned(changed.span)));
    }
    // n's best and those below it in the stride (n at `level`, 1 to 8).
    static void spreadBelow(prefix_node* n, void* v, int level) {
        if (n->best != v) publish(n->best, v);
        if (level < 8) spreadLevels(n->zero, n->one, v, level + 1);
    }
};

void freeNodes(prefix_node* n) {
    if (!n) return;
    freeNodes(n->zero);
    freeNodes(n->one);
    freeCounted(n->value);
    if (n->cache) cacheSlab.give(n->cache);
    nodeSlab.give(n);
}

}  // namespace

void setIndexUpkeep(bool on) { indexUpkeep = on; }

void tree_free(prefix_tree* tree) {
    lpmFree(*tree);
    prefix_node& r = tree->root;
    freeNodes(r.zero);
    freeNodes(r.one);
    freeCounted(r.value);
    if (r.cache) cacheSlab.give(r.cache);
    r = prefix_node{};
}

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void tree_init(prefix_tree* tree, int reclen) {
    wr(tree->reclen, reclen);
    wr(tree->index, 0);
    tree->root = prefix_node{};
}

ZELKO_EXPORT void tree_deinit(prefix_tree* tree) { wr(tree->reclen, 0); }

ZELKO_EXPORT void tree_cacheNode(prefix_node** cache, prefix_node* node, void* inherited, int lo, int hi) {
    fillCache<false>(cache, node, inherited, lo, hi);
}

ZELKO_EXPORT void tree_cache(prefix_node* top) {
    prefix_node* scratch[256];
    tree_cacheNode(scratch, top, nullptr, 0, 256);
    if (prefix_node** c = top->cache) {
        // Entry by entry: a reader sees the old node or the new, both alive.
        for (int b = 0; b < 256; b++)
            if (c[b] != scratch[b]) publish(c[b], scratch[b]);
        return;
    }
    auto** c = static_cast<prefix_node**>(cacheSlab.take());
    std::memcpy(c, scratch, sizeof scratch);
    publish(top->cache, c);
}

ZELKO_EXPORT void tree_add(prefix_tree* tree, const void* rec) {
    reclaim();
    int32_t len = word(rec, 0);
    // A length beyond the record's address words would read past the record.
    if (len > addressBits(tree->reclen)) return;
    if (indexUpkeep) lpmWarm(*tree, rec);
    prefix_node* cur = &tree->root;
    stride s{cur};
    for (int depth = 0;;) {
        // cur is the stride top at depth; the path runs on to `end` in it.
        s = stride{cur};
        const int end = len < depth + 8 ? len : depth + 8;
        int from = depth;
        if (prefix_node** c = cur->cache; c && end > depth) {
            int b = byteOf(rec, depth);
            prefix_node* x = c[b];
            int j = depthIn(c, b);
            spot at{x, x->best, b >> (8 - j) << (8 - j), 256 >> j};
            if (j == 8 && end == depth + 8 && len > end) {  // the stride has the whole path
                cur = x;
                depth = end;
                continue;
            }
            if (j <= end - depth) {
                // x is the record's node or the last node on the path, and
                // has no children then: nothing above it changes. Its best
                // is what it inherits unless it holds a record, and a record
                // of its own overrides what it inherits anyway.
                if (j < end - depth) s.grown = at;
                s.at = at;
                cur = x;
                from = depth + j;
            }
        }
        for (int i = from; i < end; i++) {
            bool made = linkChild(cur->zero);
            made |= linkChild(cur->one);
            if (made && !s.grown.node) s.grown = s.here(cur);
            s.descend(cur, bitOf(rec, i));
            cur = bitOf(rec, i) ? cur->one : cur->zero;
        }
        if (end == len) break;
        // A stride that gained no node stays as it is.
        if (s.grown.node || !s.top->cache) s.settle(tree, s.grown);
        depth = end;
    }
    size_t rl = size_t(tree->reclen);
    void* fresh = allocRecord(rl);
    std::memcpy(fresh, rec, rl);
    void* old = cur->value;
    publish(cur->value, fresh);
    // New nodes of the last stride lie below the first of them, and the
    // record's node below that; otherwise the record's node alone changed.
    if (s.grown.node) s.settle(tree, s.grown);
    else s.settleRecord(tree, s.here(cur));
    // A stride top's own stride names its record in its bests: refresh it,
    // so that they never name a replaced copy and every cache stays what a
    // rebuild would make of it.
    if (len > 0 && len % 8 == 0 && cur->cache) spreadTop(cur);
    if (indexUpkeep) lpmAdd(*tree, fresh, len, old);
    retireWith(old, releaseCounted, grace::record);
}

ZELKO_EXPORT void tree_del(prefix_tree* tree, const void* key) {
    reclaim();
    int32_t len = word(key, 0);
    if (len > addressBits(tree->reclen)) return;
    if (indexUpkeep) lpmWarm(*tree, key);
    prefix_node* cur = &tree->root;
    stride s{cur};
    // The deepest record above the strides passed so far: what the
    // addresses of the prefix fall back to, found on the way down rather
    // than by a second walk.
    void* cover = nullptr;
    for (int depth = 0;;) {
        s = stride{cur};
        const int end = len < depth + 8 ? len : depth + 8;
        if (prefix_node** c = cur->cache; c && end > depth) {
            int b = byteOf(key, depth);
            prefix_node* x = c[b];
            int j = depthIn(c, b);
            if (j < end - depth) return;  // the path ends above the prefix: nothing stored
            if (j == 8 && end == depth + 8 && len > end) {
                // The bottom's best covers the stride's whole path.
                if (void* bb = x->best) cover = bb;
                cur = x;
                depth = end;
                continue;
            }
            if (j == end - depth) {
                // The record's node is the deepest on its path: the stride's
                // bottom, or a node without children. What it inherits is
                // what its sibling inherits, when the sibling holds no record
                // and has no children either (the bottom's sibling needs
                // none: its best covers only its own path).
                const int span = 256 >> j;
                prefix_node* sib = c[b ^ span];
                if ((j == 8 || depthIn(c, b ^ span) == j) && !sib->value) {
                    cur = x;
                    s.at = {x, sib->best, b & ~(span - 1), span};
                    break;
                }
            }
        }
        for (int i = depth; i < end; i++) {
            s.descend(cur, bitOf(key, i));
            cur = bitOf(key, i) ? cur->one : cur->zero;
            if (!cur) return;
        }
        if (end == len) break;
        if (s.at.inherited) cover = s.at.inherited;
        depth = end;
    }
    void* old = cur->value;
    if (!old) return;
    if (s.at.inherited) cover = s.at.inherited;
    // The index reads both records; ask for them together, not one after
    // the other.
    __builtin_prefetch(old);
    if (cover) __builtin_prefetch(cover);
    publish(cur->value, static_cast<void*>(nullptr));
    s.settleRecord(tree, s.here(cur));
    if (len > 0 && len % 8 == 0 && cur->cache) spreadTop(cur);
    // A record carries its own length in its first word.
    if (indexUpkeep) lpmDel(*tree, old, len, cover, cover ? word(cover, 0) : 0);
    retireWith(old, releaseCounted, grace::record);
}

ZELKO_EXPORT void* tree_lpm(prefix_tree* tree, const void* key) {
    return lpm(*tree, static_cast<const int32_t*>(key));
}

ZELKO_EXPORT void tree_walkNode(prefix_node* node, table_visitor fn, int arg) {
    WalkGuard g;
    auto visit = [&](void* v) { fn(v, arg); };
    walkNodes(node, visit);
}

ZELKO_EXPORT void tree_walk(prefix_tree* tree, table_visitor fn, int arg) { tree_walkNode(&tree->root, fn, arg); }
