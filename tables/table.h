// Sorted tables and 256-bucket hash tables: the inline read path and typed
// wrappers for call sites.
//
// Invariants of a sorted_table: records 0..count-1 are in strictly ascending
// key order (the first keylen words, each compared as a signed 32-bit word,
// at least one word compared), count <= alloc, and buffer has room for alloc
// records. Records are 4-byte aligned blocks of reclen bytes; the table reads
// nothing in them beyond the key.
//
// One writer, lock-free readers. The writer publishes a new buffer with a
// release store before it raises count past the old capacity (count itself
// is stored with release). A reader loads count, then buffer; the count may
// be older than the array (a reader delayed while the writer deleted and
// shrank), so every array carries its capacity in a small header in front
// of record 0 and the reader never uses more records than the array it got
// holds. Replaced arrays stay readable for the array grace time
// (tables/retire.h). Records are moved and overwritten with relaxed word
// stores: a reader may see a record half old, half new while it is
// replaced, never freed memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/export.h"
#include "base/fatal.h"
#include "base/shared.h"
#include "zelko/zelko.h"
#include "tables/retire.h"

namespace zelko {

// ---- the read path, shared by the exported calls and the packet path ----

inline int32_t keyWord(const void* p, int i) {
    return rd(static_cast<const int32_t*>(p)[i]);
}

// Bucket of a key: XOR of the key words, folded to 16 and then to 8 bits.
inline int bucketFold(const void* key, int keylen) {
    uint32_t x = 0;
    for (int i = 0; i < keylen; i++) x ^= uint32_t(keyWord(key, i));
    uint32_t y = (x >> 16) ^ (x & 0xFFFF);
    return int((y >> 8) ^ (y & 0xFF));
}

// <0, 0, >0 as the key sorts before, with or after the record.
inline int keyCompare(const void* key, const void* rec, int keylen) {
    int n = keylen < 1 ? 1 : keylen;
    for (int i = 0; i < n; i++) {
        int32_t a = keyWord(key, i), b = keyWord(rec, i);
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

// A record array is preceded by its capacity; `buffer` points at record 0.
// The header is written before the array is published and never changes.
constexpr size_t kArrayHead = 16;  // keeps record 0 8-byte aligned
inline int64_t arrayCapacity(const unsigned char* buf) {
    return reinterpret_cast<const int64_t*>(buf - kArrayHead)[0];
}

// The second header word may name one block derived from the records (a
// compiled classifier of a rule list), published by the writer with release
// and read with acquire. A resize hands it on to the new array; deinit
// retires it (it must come from malloc). Null when there is none.
inline void** arrayAuxSlot(unsigned char* buf) { return reinterpret_cast<void**>(buf - kArrayHead) + 1; }
inline void* arrayAux(const unsigned char* buf) {
    return acquire(*arrayAuxSlot(const_cast<unsigned char*>(buf)));
}

// What a reader needs of a table, read once in the safe order.
struct tableView {
    unsigned char* buf;
    int32_t count;
    int32_t reclen;
    int32_t keylen;
    unsigned char* at(int pos) const { return buf + size_t(pos) * size_t(reclen); }
};

inline int32_t loadCount(const sorted_table& t) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(t.count)).load(std::memory_order_acquire);
}

// The view of a reader that has already loaded `count`, possibly long ago.
inline tableView viewAfterCount(const sorted_table& t, int32_t count) {
    tableView v;
    v.count = count;
    v.buf = acquire(t.buffer);
    v.reclen = rd(t.reclen);
    v.keylen = rd(t.keylen);
    if (!v.buf) v.count = 0;
    else if (v.count > arrayCapacity(v.buf)) v.count = int32_t(arrayCapacity(v.buf));
    return v;
}

inline tableView viewOf(const sorted_table& t) { return viewAfterCount(t, loadCount(t)); }

// Position of the key, or the complement of its insertion position.
inline int searchView(const tableView& v, const void* key) {
    if (v.count <= 0) return -1;
    int lo = 0, hi = v.count - 1;
    while (lo <= hi) {
        int mid = int((uint32_t(lo) + uint32_t(hi)) >> 1);
        int c = keyCompare(key, v.at(mid), v.keylen);
        if (c == 0) return mid;
        if (c > 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return ~lo;
}

inline void* lookupIn(const sorted_table& t, const void* key) {
    tableView v = viewOf(t);
    int pos = searchView(v, key);
    return pos < 0 ? nullptr : v.at(pos);
}

inline sorted_table& bucketOf(hash_table& t, const void* key) {
    return t.bucket[bucketFold(key, rd(t.bucket[0].keylen))];
}

// The packet path's lookup: same bucket, same position as hasht_find.
inline void* lookup(hash_table& t, const void* key) { return lookupIn(bucketOf(t, key), key); }

// A one-word lookup in a table whose keys are not one word: a table of no
// key words takes the general way; one of longer keys has no record a single
// word can name. Kept out of line so that the common case stays small.
[[gnu::noinline]] inline void* lookupWordOther(hash_table& t, int32_t key, int32_t keylen) {
    return keylen < 1 ? lookup(t, &key) : nullptr;
}

// The same for a table keyed on one word (ports, neighbours, VRFs,
// subinterfaces, bundles), with the fold and the compare unrolled: most
// lookups of a frame are of this kind, and most of those land in a bucket of
// one record or none: an empty bucket ends before its array is touched, a
// bucket of one compares once.
inline void* lookupWord(hash_table& t, int32_t key) {
    if (int32_t kl = rd(t.bucket[0].keylen); kl != 1) [[unlikely]]
        return lookupWordOther(t, key, kl);
    uint32_t y = (uint32_t(key) >> 16) ^ (uint32_t(key) & 0xFFFF);
    const sorted_table& b = t.bucket[(y >> 8) ^ (y & 0xFF)];
    int32_t n = loadCount(b);
    if (n <= 0) return nullptr;
    unsigned char* buf = acquire(b.buffer);
    if (!buf) return nullptr;
    if (int64_t cap = arrayCapacity(buf); n > cap) n = int32_t(cap);
    if (n == 1) return keyWord(buf, 0) == key ? buf : nullptr;
    const size_t reclen = size_t(rd(b.reclen));
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = int((uint32_t(lo) + uint32_t(hi)) >> 1);
        unsigned char* rec = buf + size_t(mid) * reclen;
        int32_t k = keyWord(rec, 0);
        if (k == key) return rec;
        if (k < key) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// The same for two-word keys (a VLAN on a port), the fold and the compare
// unrolled; a table of fewer key words takes the general way.
[[gnu::noinline]] inline void* lookupPairOther(hash_table& t, int32_t k0, int32_t k1, int32_t keylen) {
    int32_t key[2] = {k0, k1};
    return keylen < 2 ? lookup(t, key) : nullptr;
}

inline void* lookupPair(hash_table& t, int32_t k0, int32_t k1) {
    if (int32_t kl = rd(t.bucket[0].keylen); kl != 2) [[unlikely]]
        return lookupPairOther(t, k0, k1, kl);
    uint32_t x = uint32_t(k0) ^ uint32_t(k1);
    uint32_t y = (x >> 16) ^ (x & 0xFFFF);
    const sorted_table& b = t.bucket[(y >> 8) ^ (y & 0xFF)];
    int32_t n = loadCount(b);
    if (n <= 0) return nullptr;
    unsigned char* buf = acquire(b.buffer);
    if (!buf) return nullptr;
    if (int64_t cap = arrayCapacity(buf); n > cap) n = int32_t(cap);
    if (n == 1) return keyWord(buf, 0) == k0 && keyWord(buf, 1) == k1 ? buf : nullptr;
    const size_t reclen = size_t(rd(b.reclen));
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = int((uint32_t(lo) + uint32_t(hi)) >> 1);
        unsigned char* rec = buf + size_t(mid) * reclen;
        bool after;
        if (int32_t a = keyWord(rec, 0); a != k0) {
            after = k0 > a;
        } else {
            int32_t a1 = keyWord(rec, 1);
            if (a1 == k1) return rec;
            after = k1 > a1;
        }
        if (after) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// ---- typed wrappers --------------------------------------------------------

template <class R>
R* find(hash_table& t, const R& key) {
    return static_cast<R*>(hasht_find(&t, &key));
}
template <class R>
R* add(hash_table& t, const R& rec) {
    return static_cast<R*>(hasht_add(&t, &rec));
}
template <class R>
void del(hash_table& t, const R& key) {
    hasht_del(&t, &key);
}
// rec.<sub-table field> is initialised only when the key is new.
template <class R>
R* addinited(hash_table& t, R& rec, sorted_table& sub, int reclen, int keylen) {
    return static_cast<R*>(hasht_addinited(&t, &rec, &sub, reclen, keylen));
}

template <class R>
R* find(sorted_table& t, const R& key) {
    return static_cast<R*>(lookupIn(t, &key));
}
template <class R>
R* add(sorted_table& t, const R& rec) {
    return static_cast<R*>(table_add(&t, &rec));
}
template <class R>
void del(sorted_table& t, const R& key) {
    table_del(&t, &key);
}

// Packet path: bucket fold and binary search inline.
template <class R>
R* fastFind(hash_table& t, const R& key) {
    return static_cast<R*>(lookup(t, &key));
}
template <class R>
R* fastFind(const sorted_table& t, const R& key) {
    return static_cast<R*>(lookupIn(t, &key));
}

// Walks with a callable, re-reading count and buffer before each visit like
// table_walk. They hold a WalkGuard, so the visitor may block.
template <class R, class F>
void forEach(sorted_table& t, F&& visit) {
    WalkGuard g;
    for (int pos = 0;; pos++) {
        tableView v = viewOf(t);
        if (pos >= v.count) break;
        visit(*reinterpret_cast<R*>(v.at(pos)));
    }
}
template <class R, class F>
void forEach(hash_table& t, F&& visit) {
    WalkGuard g;
    for (auto& b : t.bucket) forEach<R>(b, visit);
}

}  // namespace zelko
