// Sorted tables and hash tables: the write operations and the exported calls.
#include "tables/table.h"

#include "tables/counters.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelko {

const tableDir kEmptyDir{0, 1, 0, slotStride(1), nullptr};

direct_index directIndex[kDirectTables];
direct_tags directTags;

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

// A directory with room for cap records, none in use yet.
tableDir* newDir(int32_t cap, int32_t kw) {
    auto* d = static_cast<tableDir*>(allocBlock(dirBytes(cap, kw)));
    d->n = 0;
    d->kw = kw;
    d->cap = cap;
    d->stride = slotStride(kw);
    d->aux = nullptr;
    return d;
}

// Room for n records: powers of two, so that appends are mostly in place.
int32_t roomFor(int32_t n) {
    int32_t cap = 1;
    while (cap < n) {
        if (cap > INT32_MAX / 2) return n;
        cap *= 2;
    }
    return cap;
}

unsigned char* slotOf(const tableDir* d, int pos) { return dirSlot(d, size_t(pos), size_t(d->stride)); }

// Writes slot pos of a directory whose readers do not see that slot yet.
void writeSlot(tableDir* d, int pos, const void* key, void* rec) {
    unsigned char* s = slotOf(d, pos);
    slotRecord(s) = rec;
    auto* k = const_cast<int32_t*>(slotKey(s));
    for (int i = 0; i < d->kw; i++) k[i] = keyWord(key, i);
}

void copySlots(tableDir* to, int at, const tableDir* from, int first, int end) {
    if (end > first)
        std::memcpy(slotOf(to, at), slotOf(from, first), size_t(end - first) * size_t(from->stride));
}

void setCount(tableDir* d, int32_t n) { std::atomic_ref<int32_t>(d->n).store(n, std::memory_order_release); }

void retireDir(const tableDir* d) {
    if (!d || d == &kEmptyDir) return;
    retire(d->aux, grace::array);
    retire(const_cast<tableDir*>(d), grace::array);
}

// The same into a block that is known to read zero and is backed only where
// written: zero words are left unwritten.
void copyInSparse(unsigned char* dst, const unsigned char* src, size_t n) {
    auto bits = uintptr_t(dst) | uintptr_t(src);
    size_t i = 0;
    if (!(bits & 7)) {
        for (; i + 8 <= n; i += 8)
            if (uint64_t w = rd(*reinterpret_cast<const uint64_t*>(src + i)))
                *reinterpret_cast<uint64_t*>(dst + i) = w;
    }
    for (; i < n; i++)
        if (unsigned char c = rd(src[i])) dst[i] = c;
}

// The tables the direct index serves, in the order of direct_table.
hash_table* const kDirectTable[kDirectTables] = {
    &port2vrf_table, &vrf2rib4_table, &vrf2rib6_table, &neigh_table, &mpls_table, &vlanout_table, &bundle_table,
};

// The indexed table that bucket tab belongs to, or -1. Only its address is
// looked at: tab may be a table that table_init has yet to set up.
int directTableOf(const sorted_table* tab) {
    const auto at = reinterpret_cast<uintptr_t>(tab);
    for (int i = 0; i < kDirectTables; i++)
        if (at - reinterpret_cast<uintptr_t>(&kDirectTable[i]->bucket[0]) < sizeof(hash_table)) return i;
    return -1;
}

bool inTable(const sorted_table* tab, const hash_table& t) {
    return reinterpret_cast<uintptr_t>(tab) - reinterpret_cast<uintptr_t>(&t.bucket[0]) < sizeof(hash_table);
}

// The slot of the tag index that mirrors key {vlan, port} of bucket tab of
// vlanin_table, or null.
void** tagSlot(const sorted_table* tab, const void* key) {
    if (tab->keylen != 2) return nullptr;
    const int32_t vlan = keyWord(key, 0), port = keyWord(key, 1);
    if (uint32_t(vlan) >= 4096 || uint32_t(port) >= kDirectTagPorts) return nullptr;
    if (&vlanin_table.bucket[bucketFold(key, 2)] != tab) return nullptr;
    return &directTags.rec[uint32_t(port) << 12 | uint32_t(vlan)];
}

// The index slot that mirrors key `key` of bucket tab, or null when the
// bucket belongs to no indexed table, holds keys of another width than its
// index is for, is not the bucket a lookup of the key searches, or the key
// lies outside the index.
void** directSlot(const sorted_table* tab, const void* key) {
    if (inTable(tab, vlanin_table)) return tagSlot(tab, key);
    const int i = directTableOf(tab);
    const int32_t kl = tab->keylen;
    if (i < 0 || kl > 1) return nullptr;
    const int32_t k = keyWord(key, 0);
    if (uint32_t(k) >= kDirectKeys) return nullptr;
    // No key words fold to bucket 0, and the search still compares one.
    if (&kDirectTable[i]->bucket[kl == 1 ? bucketFold(key, 1) : 0] != tab) return nullptr;
    return &directIndex[i].rec[k];
}

void setDirect(const sorted_table* tab, const void* key, void* rec) {
    if (void** slot = directSlot(tab, key)) publish(*slot, rec);
}

// Every key of bucket tab's directory d leaves the index (the bucket is
// being emptied).
void clearDirect(const sorted_table* tab, const tableDir* d) {
    if (!d || d == &kEmptyDir || d->kw != keyWords(tab)) return;
    for (int i = 0; i < d->n; i++) setDirect(tab, slotKey(slotOf(d, i)), nullptr);
}

void* newRecord(const sorted_table* tab, const void* rec) {
    size_t rl = tab->reclen > 0 ? size_t(tab->reclen) : 0;
    auto* src = static_cast<const unsigned char*>(rec);
    if (sparseWorthIt(rec, rl)) {
        // A big record that is mostly empty (a new port) costs the pages it
        // writes; its zero pages are mapped for reading before it is
        // published, so no packet thread faults on them.
        auto* r = static_cast<unsigned char*>(allocCountedSparse(rl));
        copyInSparse(r, src, rl);
        prefaultForReading(r, rl);
        return r;
    }
    auto* r = static_cast<unsigned char*>(allocCounted(rl));
    copyIn(r, src, rl);
    return r;
}

void storeCount(sorted_table* tab, int32_t n) {
    std::atomic_ref<int32_t>(tab->count).store(n, std::memory_order_release);
}

}  // namespace

bool setTableAux(sorted_table& t, void* blk) {
    auto* d = reinterpret_cast<tableDir*>(t.buffer);
    if (!d || d == &kEmptyDir) return false;
    void* old = d->aux;
    std::atomic_ref<void*>(d->aux).store(blk, std::memory_order_release);
    retire(old, grace::array);
    return true;
}

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void table_init(sorted_table* tab, int reclen, int keylen) {
    // A bucket of an indexed table is set up again (tables are emptied so
    // between tests): what it held leaves the index.
    if (directTableOf(tab) >= 0 || inTable(tab, vlanin_table))
        clearDirect(tab, reinterpret_cast<const tableDir*>(tab->buffer));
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
    clearDirect(tab, d);
    if (!d || d == &kEmptyDir) return;
    for (int i = 0; i < d->n; i++) retireWith(slotRecord(slotOf(d, i)), releaseCounted, grace::array);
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
        void*& slot = slotRecord(slotOf(d, pos));
        void* old = slot;
        std::atomic_ref<void*>(slot).store(fresh, std::memory_order_release);
        setDirect(tab, rec, fresh);
        retireWith(old, releaseCounted, grace::array);
        return fresh;
    }
    pos = ~pos;
    const int32_t n = d->n;
    if (n >= INT32_MAX - 1) outOfMemory();
    table_resize(tab, n + 1);
    if (pos == n && n < d->cap && d != &kEmptyDir) {
        // Past every reader's count: the slot is whole before n names it.
        writeSlot(d, n, rec, fresh);
        setCount(d, n + 1);
    } else {
        const int32_t kw = n ? d->kw : keyWords(tab);
        tableDir* next = newDir(n < d->cap ? d->cap : roomFor(n + 1), kw);
        copySlots(next, 0, d, 0, pos);
        writeSlot(next, pos, rec, fresh);
        copySlots(next, pos + 1, d, pos, n);
        next->n = n + 1;
        publish(tab->buffer, reinterpret_cast<unsigned char*>(next));
        retireDir(d);
    }
    storeCount(tab, n + 1);
    setDirect(tab, rec, fresh);
    return fresh;
}

ZELKO_EXPORT void table_del(sorted_table* tab, const void* key) {
    reclaim();
    tableDir* d = dirOfWriter(tab);
    int pos = searchDir(d, key);
    if (pos < 0) return;
    const int32_t n = d->n;
    void* gone = slotRecord(slotOf(d, pos));
    // Never in place: a slot a reader may still search must not change.
    tableDir* next = const_cast<tableDir*>(&kEmptyDir);
    if (n > 1) {
        next = newDir(roomFor(n - 1), d->kw);
        copySlots(next, 0, d, 0, pos);
        copySlots(next, pos, d, pos + 1, n);
        next->n = n - 1;
    }
    publish(tab->buffer, reinterpret_cast<unsigned char*>(next));
    storeCount(tab, n - 1);
    setDirect(tab, key, nullptr);
    retireDir(d);
    retireWith(gone, releaseCounted, grace::array);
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
