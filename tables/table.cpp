// Sorted tables and hash tables: the write operations and the exported calls.
#include "tables/table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelko {

const tableDir kEmptyDir{0, 1};

namespace {

[[noreturn]] void outOfMemory() {
    if (!errno) errno = ENOMEM;
    fatal("error allocating memory");
}

void* allocBlock(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) outOfMemory();
    return p;
}

// Copies n bytes into a block no reader sees yet, reading the source with
// relaxed word loads: callers may pass a record that packet threads count in.
void copyIn(unsigned char* dst, const unsigned char* src, size_t n) {
    auto bits = uintptr_t(dst) | uintptr_t(src);
    size_t i = 0;
    if (!(bits & 7)) {
        for (; i + 8 <= n; i += 8)
            *reinterpret_cast<uint64_t*>(dst + i) = rd(*reinterpret_cast<const uint64_t*>(src + i));
    } else if (!(bits & 3)) {
        for (; i + 4 <= n; i += 4)
            *reinterpret_cast<uint32_t*>(dst + i) = rd(*reinterpret_cast<const uint32_t*>(src + i));
    }
    for (; i < n; i++) dst[i] = rd(src[i]);
}

int keyWords(const sorted_table* tab) { return tab->keylen < 1 ? 1 : tab->keylen; }

// The writer's view of its own directory (a null buffer reads as empty).
tableDir* dirOfWriter(sorted_table* tab) {
    auto* d = reinterpret_cast<tableDir*>(tab->buffer);
    return d ? d : const_cast<tableDir*>(&kEmptyDir);
}

tableDir* newDir(int32_t n, int32_t kw) {
    auto* d = static_cast<tableDir*>(allocBlock(dirRecsAt(n, kw) + size_t(n) * sizeof(void*)));
    d->n = n;
    d->kw = kw;
    return d;
}

void retireDir(const tableDir* d) {
    if (d && d != &kEmptyDir) retire(const_cast<tableDir*>(d), grace::array);
}

void* newRecord(const sorted_table* tab, const void* rec) {
    size_t rl = tab->reclen > 0 ? size_t(tab->reclen) : 0;
    auto* r = static_cast<unsigned char*>(allocBlock(rl));
    copyIn(r, static_cast<const unsigned char*>(rec), rl);
    return r;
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
    publish(tab->buffer, reinterpret_cast<unsigned char*>(const_cast<tableDir*>(&kEmptyDir)));
}

// The record size and key words stay: a table released and then added to
// again stores what it is given instead of losing it.
ZELKO_EXPORT void table_deinit(sorted_table* tab) {
    const tableDir* d = reinterpret_cast<const tableDir*>(tab->buffer);
    publish(tab->buffer, static_cast<unsigned char*>(nullptr));
    storeCount(tab, 0);
    if (!d || d == &kEmptyDir) return;
    void** recs = dirRecs(d);
    for (int i = 0; i < d->n; i++) retire(recs[i], grace::array);
    retireDir(d);
}

ZELKO_EXPORT int table_find(sorted_table* tab, const void* key) { return searchDir(dirOf(*tab), key); }

// The capacity follows the growth rule; the memory follows the records.
ZELKO_EXPORT void table_resize(sorted_table* tab, int needed) {
    reclaim();
    int64_t n = needed < tab->count ? tab->count : needed;
    int64_t cap;
    if (n > tab->alloc) cap = n + 256;
    else if (n + 512 < tab->alloc) cap = n + 256;
    else return;
    if (cap > INT32_MAX) {
        errno = ENOMEM;
        outOfMemory();
    }
    wr(tab->alloc, int32_t(cap));
}

ZELKO_EXPORT void* table_add(sorted_table* tab, const void* rec) {
    reclaim();
    tableDir* d = dirOfWriter(tab);
    int pos = searchDir(d, rec);
    void* fresh = newRecord(tab, rec);
    if (pos >= 0) {
        // Whole records swap: a reader holds the old one or the new one.
        void*& slot = dirRecs(d)[pos];
        void* old = slot;
        std::atomic_ref<void*>(slot).store(fresh, std::memory_order_release);
        retire(old, grace::array);
        return fresh;
    }
    pos = ~pos;
    const int32_t n = d->n, kw = d->n ? d->kw : keyWords(tab);
    if (n >= INT32_MAX - 1) outOfMemory();
    table_resize(tab, n + 1);
    tableDir* next = newDir(n + 1, kw);
    auto* keys = const_cast<int32_t*>(dirKeys(next));
    const int32_t* oldKeys = dirKeys(d);
    size_t kb = size_t(kw) * 4;
    std::memcpy(keys, oldKeys, size_t(pos) * kb);
    for (int i = 0; i < kw; i++) keys[size_t(pos) * kw + i] = keyWord(rec, i);
    std::memcpy(keys + size_t(pos + 1) * kw, oldKeys + size_t(pos) * kw, size_t(n - pos) * kb);
    void** recs = dirRecs(next);
    void** oldRecs = dirRecs(d);
    for (int i = 0; i < pos; i++) recs[i] = oldRecs[i];
    recs[pos] = fresh;
    for (int i = pos; i < n; i++) recs[i + 1] = oldRecs[i];
    publish(tab->buffer, reinterpret_cast<unsigned char*>(next));
    storeCount(tab, n + 1);
    retireDir(d);
    return fresh;
}

ZELKO_EXPORT void table_del(sorted_table* tab, const void* key) {
    reclaim();
    tableDir* d = dirOfWriter(tab);
    int pos = searchDir(d, key);
    if (pos < 0) return;
    const int32_t n = d->n, kw = d->kw;
    void** oldRecs = dirRecs(d);
    void* gone = oldRecs[pos];
    tableDir* next = const_cast<tableDir*>(&kEmptyDir);
    if (n > 1) {
        next = newDir(n - 1, kw);
        auto* keys = const_cast<int32_t*>(dirKeys(next));
        const int32_t* oldKeys = dirKeys(d);
        size_t kb = size_t(kw) * 4;
        std::memcpy(keys, oldKeys, size_t(pos) * kb);
        std::memcpy(keys + size_t(pos) * kw, oldKeys + size_t(pos + 1) * kw, size_t(n - pos - 1) * kb);
        void** recs = dirRecs(next);
        for (int i = 0; i < pos; i++) recs[i] = oldRecs[i];
        for (int i = pos + 1; i < n; i++) recs[i - 1] = oldRecs[i];
    }
    publish(tab->buffer, reinterpret_cast<unsigned char*>(next));
    storeCount(tab, n - 1);
    retireDir(d);
    retire(gone, grace::array);
    table_resize(tab, n - 1);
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
