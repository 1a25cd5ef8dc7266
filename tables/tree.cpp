// Prefix tree: insertion, deletion, cache rebuild and the exported calls.
#include "tables/tree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelko {
namespace {

void* allocOrDie(size_t n) {
    void* p = std::calloc(1, n ? n : 1);
    if (!p) {
        if (!errno) errno = ENOMEM;
        fatal("error allocating memory");
    }
    return p;
}

int32_t word(const void* rec, int i) {
    int32_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(rec) + 4 * size_t(i), 4);
    return w;
}

int bitOf(const void* rec, int i) { return (uint32_t(word(rec, 1 + i / 32)) >> (31 - i % 32)) & 1; }

// Address bits a record of reclen bytes can carry after its length word.
int64_t addressBits(int reclen) { return reclen >= 4 ? int64_t(reclen / 4 - 1) * 32 : 0; }

// True when a node was created.
bool linkChild(prefix_node*& slot) {
    if (slot) return false;
    auto* n = static_cast<prefix_node*>(allocOrDie(sizeof(prefix_node)));
    publish(slot, n);  // cleared before it becomes reachable
    return true;
}

// Rebuilds a top; the root's best is its own record. A root without
// children keeps no cache: its entries would all name the root itself, and
// the root lives inside a VRF record that moves when its hash bucket grows,
// so a cache would point into the old array. Without a cache a lookup
// answers the root's best, which is what the entries would have given.
void rebuild(prefix_tree* tree, prefix_node* top) {
    if (top != &tree->root || top->zero || top->one) tree_cache(top);
    if (top == &tree->root) publish(tree->root.best, tree->root.value);
}

void freeNodes(prefix_node* n) {
    if (!n) return;
    freeNodes(n->zero);
    freeNodes(n->one);
    std::free(n->value);
    std::free(n->cache);
    std::free(n);
}

}  // namespace

void tree_free(prefix_tree* tree) {
    prefix_node& r = tree->root;
    freeNodes(r.zero);
    freeNodes(r.one);
    std::free(r.value);
    std::free(r.cache);
    r = prefix_node{};
}

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void tree_init(prefix_tree* tree, int reclen) {
    wr(tree->reclen, reclen);
    tree->root = prefix_node{};
}

ZELKO_EXPORT void tree_deinit(prefix_tree* tree) { wr(tree->reclen, 0); }

// Entries covered by a child are written by the child, so a node fills
// only the part of its range that no child covers: the same table as
// filling the whole range at every level, with 256 stores instead of 2304.
ZELKO_EXPORT void tree_cacheNode(prefix_node** cache, prefix_node* node, void* inherited, int lo, int hi) {
    if (!node) return;
    if (void* v = node->value) inherited = v;
    if (hi - lo < 256 && node->best != inherited) publish(node->best, inherited);
    if (hi - lo < 2) {
        for (int i = lo; i < hi; i++) cache[i] = node;
        return;
    }
    int mid = lo + (hi - lo) / 2;
    if (node->zero) tree_cacheNode(cache, node->zero, inherited, lo, mid);
    else for (int i = lo; i < mid; i++) cache[i] = node;
    if (node->one) tree_cacheNode(cache, node->one, inherited, mid, hi);
    else for (int i = mid; i < hi; i++) cache[i] = node;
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
    auto** c = static_cast<prefix_node**>(allocOrDie(256 * sizeof(prefix_node*)));
    std::memcpy(c, scratch, sizeof scratch);
    publish(top->cache, c);
}

ZELKO_EXPORT void tree_add(prefix_tree* tree, const void* rec) {
    reclaim();
    int32_t len = word(rec, 0);
    // A length beyond the record's address words would read past the record.
    if (len > addressBits(tree->reclen)) return;
    prefix_node* cur = &tree->root;
    prefix_node* top = cur;
    bool grown = false;  // nodes created in the stride below top
    for (int i = 0; i < len; i++) {
        if (i % 8 == 0) {
            // A stride that gained no node rebuilds to what it already is.
            if (grown || !top->cache) rebuild(tree, top);
            top = cur;
            grown = false;
        }
        grown |= linkChild(cur->zero);
        grown |= linkChild(cur->one);
        cur = bitOf(rec, i) ? cur->one : cur->zero;
    }
    size_t rl = size_t(tree->reclen);
    void* fresh = allocOrDie(rl);
    std::memcpy(fresh, rec, rl);
    void* old = cur->value;
    publish(cur->value, fresh);
    rebuild(tree, top);
    // A stride top's own stride names its record in its bests: refresh it,
    // so that they never name a replaced copy and every cache stays what a
    // rebuild would make of it.
    if (len > 0 && len % 8 == 0 && cur->cache) rebuild(tree, cur);
    retire(old, grace::record);
}

ZELKO_EXPORT void tree_del(prefix_tree* tree, const void* key) {
    reclaim();
    int32_t len = word(key, 0);
    if (len > addressBits(tree->reclen)) return;
    prefix_node* cur = &tree->root;
    prefix_node* top = cur;
    for (int i = 0; i < len; i++) {
        if (i % 8 == 0) top = cur;
        cur = bitOf(key, i) ? cur->one : cur->zero;
        if (!cur) return;
    }
    void* old = cur->value;
    if (!old) return;
    publish(cur->value, static_cast<void*>(nullptr));
    rebuild(tree, top);
    if (len > 0 && len % 8 == 0 && cur->cache) rebuild(tree, cur);
    retire(old, grace::record);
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
