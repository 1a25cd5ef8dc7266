// Sorted tables and hash tables: the write operations and the exported calls.
#include "tables/table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelko {
namespace {

[[noreturn]] void outOfMemory() {
    if (!errno) errno = ENOMEM;
    fatal("error allocating memory");
}

unsigned char* allocRecords(int64_t records, int reclen) {
    if (records < 1) records = 1;
    size_t rl = reclen > 0 ? size_t(reclen) : 1;
    if (records > INT32_MAX || size_t(records) > (SIZE_MAX - kArrayHead) / rl) {
        errno = ENOMEM;
        outOfMemory();
    }
    auto* p = static_cast<unsigned char*>(std::calloc(1, kArrayHead + size_t(records) * rl));
    if (!p) outOfMemory();
    *reinterpret_cast<int64_t*>(p) = records;
    return p + kArrayHead;
}

// The block an array was allocated as, for release.
void* arrayBlock(unsigned char* buf) { return buf ? buf - kArrayHead : nullptr; }

// Copies n bytes between possibly overlapping blocks with relaxed word
// accesses: readers search and count in the very records being moved.
template <class W>
void moveWords(unsigned char* dst, const unsigned char* src, size_t n) {
    auto* d = reinterpret_cast<W*>(dst);
    auto* s = reinterpret_cast<const W*>(src);
    size_t words = n / sizeof(W);
    if (d < s) {
        for (size_t i = 0; i < words; i++) wr(d[i], rd(s[i]));
    } else if (d > s) {
        for (size_t i = words; i-- > 0;) wr(d[i], rd(s[i]));
    }
}

void relaxedMove(unsigned char* dst, const unsigned char* src, size_t n) {
    if (!n || dst == src) return;
    auto bits = uintptr_t(dst) | uintptr_t(src) | n;
    if (!(bits & 7)) moveWords<uint64_t>(dst, src, n);
    else if (!(bits & 3)) moveWords<uint32_t>(dst, src, n);
    else moveWords<unsigned char>(dst, src, n);
}

void storeCount(sorted_table* tab, int32_t n) {
    std::atomic_ref<int32_t>(tab->count).store(n, std::memory_order_release);
}

}  // namespace
}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void table_init(sorted_table* tab, int reclen, int keylen) {
    wr(tab->reclen, reclen);
    wr(tab->keylen, keylen);
    storeCount(tab, 0);
    wr(tab->alloc, 1);
    publish(tab->buffer, allocRecords(1, reclen));
}

ZELKO_EXPORT void table_deinit(sorted_table* tab) {
    // count first: a reader that still sees the old count also finds the
    // old array alive, or a null buffer it checks for.
    unsigned char* old = tab->buffer;
    storeCount(tab, 0);
    publish(tab->buffer, static_cast<unsigned char*>(nullptr));
    wr(tab->reclen, 0);
    wr(tab->keylen, 0);
    if (old) retire(*arrayAuxSlot(old), grace::array);
    retire(arrayBlock(old), grace::array);
}

ZELKO_EXPORT int table_find(sorted_table* tab, const void* key) {
    return searchView(viewOf(*tab), key);
}

ZELKO_EXPORT void table_resize(sorted_table* tab, int needed) {
    reclaim();
    // Never below the records in use, whatever the caller asks.
    int64_t n = needed < tab->count ? tab->count : needed;
    int64_t cap;
    if (n > tab->alloc) cap = n + 256;
    else if (n + 512 < tab->alloc) cap = n + 256;
    else return;
    unsigned char* fresh = allocRecords(cap, tab->reclen);
    unsigned char* old = tab->buffer;
    if (old) {
        relaxedMove(fresh, old, size_t(tab->count) * size_t(tab->reclen));
        *arrayAuxSlot(fresh) = *arrayAuxSlot(old);
    }
    publish(tab->buffer, fresh);
    wr(tab->alloc, int32_t(cap));
    retire(arrayBlock(old), grace::array);
}

ZELKO_EXPORT void* table_add(sorted_table* tab, const void* rec) {
    reclaim();
    size_t rl = size_t(tab->reclen);
    int pos = table_find(tab, rec);
    if (pos >= 0) {
        unsigned char* at = tab->buffer + pos * rl;
        relaxedMove(at, static_cast<const unsigned char*>(rec), rl);
        return at;
    }
    pos = ~pos;
    table_resize(tab, tab->count + 1);
    unsigned char* at = tab->buffer + pos * rl;
    relaxedMove(at + rl, at, size_t(tab->count - pos) * rl);
    storeCount(tab, tab->count + 1);
    relaxedMove(at, static_cast<const unsigned char*>(rec), rl);
    return at;
}

ZELKO_EXPORT void table_del(sorted_table* tab, const void* key) {
    reclaim();
    int pos = table_find(tab, key);
    if (pos < 0) return;
    size_t rl = size_t(tab->reclen);
    unsigned char* at = tab->buffer + pos * rl;
    relaxedMove(at, at + rl, size_t(tab->count - pos - 1) * rl);
    storeCount(tab, tab->count - 1);
    table_resize(tab, tab->count);
}

ZELKO_EXPORT void table_walk(sorted_table* tab, table_visitor fn, int arg) {
    WalkGuard g;
    for (int pos = 0;; pos++) {
        tableView v = viewOf(*tab);
        if (pos >= v.count) break;
        fn(v.at(pos), arg);
    }
}

ZELKO_EXPORT void hasht_init(hash_table* tab, int reclen, int keylen) {
    for (auto& b : tab->bucket) table_init(&b, reclen, keylen);
}

ZELKO_EXPORT void hasht_deinit(hash_table* tab) {
    for (auto& b : tab->bucket) table_deinit(&b);
}

ZELKO_EXPORT sorted_table* hash_bucket(hash_table* tab, const void* key) { return &bucketOf(*tab, key); }

ZELKO_EXPORT void* hasht_add(hash_table* tab, const void* rec) { return table_add(hash_bucket(tab, rec), rec); }

ZELKO_EXPORT void hasht_del(hash_table* tab, const void* key) { table_del(hash_bucket(tab, key), key); }

ZELKO_EXPORT void* hasht_find(hash_table* tab, const void* key) { return lookup(*tab, key); }

ZELKO_EXPORT void hasht_walk(hash_table* tab, table_visitor fn, int arg) {
    WalkGuard g;
    for (auto& b : tab->bucket) table_walk(&b, fn, arg);
}

ZELKO_EXPORT void* hasht_addinited(hash_table* tab, const void* rec, sorted_table* sub, int reclen,
                                   int keylen) {
    if (void* have = hasht_find(tab, rec)) return have;
    table_init(sub, reclen, keylen);
    return hasht_add(tab, rec);
}
