// Prefix tree: a binary trie, one level per address bit, with a 256-entry
// lookup cache on every eighth level (the stride tops: depth 0, 8, 16, ...).
//
// Invariants: cache entry b of a top is the deepest existing node reached
// from the top along the eight bits of b (the top itself when the first child
// is missing), never null; best of a node in a stride is the deepest record
// on the path from the stride's top down to it, as of the last rebuild; the
// root's best is the root's own record (prefix length 0). Every node on the
// path of a stored prefix has both children. Nodes and caches live as long as
// the tree; only records are released, after the record grace time.
//
// Records are never changed once published: a replacement is a new copy, so
// a reader sees the old record or the new one, whole.
#pragma once

#include <cstdint>

#include "base/export.h"
#include "base/fatal.h"
#include "base/shared.h"
#include "zelko/zelko.h"
#include "tables/retire.h"

namespace zelko {

// The packet path's longest-prefix match, the same as tree_lpm. key[0] is
// the number of bits to consider, the address words follow.
inline void* lpm(const prefix_tree& tree, const int32_t* key) {
    void* result = acquire(tree.root.best);
    prefix_node* const* cache = acquire(tree.root.cache);
    int32_t n = key[0];
    if (!cache || n <= 0) return result;
    for (int32_t off = 0; off < n; off += 8) {
        uint32_t b = (uint32_t(key[1 + off / 32]) >> (24 - off % 32)) & 0xFF;
        prefix_node* node = acquire(cache[b]);
        if (!node) break;
        if (void* best = acquire(node->best)) result = best;
        cache = acquire(node->cache);
        if (!cache) break;
    }
    return result;
}

template <class R, class K>
R* lpm(const prefix_tree& tree, const K& key) {
    return static_cast<R*>(lpm(tree, reinterpret_cast<const int32_t*>(&key)));
}

// Visits every record below node, deepest first, 0 side before 1 side.
template <class F>
void walkNodes(prefix_node* node, F& visit) {
    if (!node) return;
    walkNodes(acquire(node->zero), visit);
    walkNodes(acquire(node->one), visit);
    if (void* v = acquire(node->value)) visit(v);
}

// The same with a callable, under a WalkGuard so the visitor may block.
template <class R, class F>
void forEach(prefix_tree& tree, F&& visit) {
    WalkGuard g;
    auto typed = [&](void* v) { visit(*static_cast<R*>(v)); };
    walkNodes(&tree.root, typed);
}

// Releases every node, cache and record of the tree and leaves it empty.
// Test resets only: no reader may run.
void tree_free(prefix_tree* tree);

// Whether tree changes keep each tree's lookup index in step (the default).
// Benchmarks turn it off to time the tree's own share of a change; a tree
// changed while it is off has no index and the packet path answers from
// the tree. Set it only while no tree holds a record.
void setIndexUpkeep(bool on);

}  // namespace zelko
