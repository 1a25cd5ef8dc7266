// Sorted tables and 256-bucket hash tables: the inline read path and typed
// wrappers for call sites.
//
// Invariants of a sorted_table: records 0..count-1 are in strictly ascending
// key order (the first keylen words, each compared as a signed 32-bit word,
// at least one word compared) and count <= alloc. alloc is the capacity the
// growth rule gives (steps of 256 records, 512 of hysteresis); memory is
// taken only for the records held.
//
// Records do not move. Each record is a block of its own; `buffer` points at
// the bucket's directory: the key words of every record in key order and a
// pointer to each record. A reader that found a record holds that record,
// whatever is added to or removed from the bucket meanwhile.
//
// One writer, lock-free readers. Replacing the record of a present key
// builds the new record aside and swaps the pointer, so a reader sees the
// old record or the new one, never a mix. A record that sorts last is
// appended into the directory's spare room, its slot whole before the count
// names it; any other insertion, and every deletion, builds a new directory,
// publishes it with a release store and retires the old one. Retired
// directories and records stay readable for the table grace time
// (tables/retire.h). Every empty table shares one static directory, so an
// empty table or bucket costs no memory but its head.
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

[[gnu::always_inline]] inline int32_t keyWord(const void* p, int i) {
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

// A bucket's directory: room for cap records, n of them in use, each slot a
// record pointer followed by the record's kw key words (stride bytes, a
// multiple of 8 and at least 16). A published directory changes in three
// ways only: a record pointer is swapped when its record is replaced, and a
// record is appended into the spare room (its slot written first, then n
// raised with a release store), so a reader's n names slots that are whole
// and never change under it. Anything else publishes a new directory.
//
// A directory may also carry one block derived from its records (`aux`, the
// compiled form of a rule list), set by the writer after it changed the
// table and read with acquire. It goes with the directory: retiring the
// directory retires it, and a new directory starts without one. It must
// come from malloc.
struct tableDir {
    int32_t n;
    int32_t kw;
    int32_t cap;
    int32_t stride;
    void* aux;
};
inline constexpr int32_t slotStride(int32_t kw) { return int32_t((sizeof(void*) + size_t(kw) * 4 + 7) & ~size_t(7)); }
inline constexpr size_t dirBytes(int32_t cap, int32_t kw) { return sizeof(tableDir) + size_t(cap) * size_t(slotStride(kw)); }
[[gnu::always_inline]] inline unsigned char* dirSlot(const tableDir* d, size_t pos, size_t stride) {
    return reinterpret_cast<unsigned char*>(const_cast<tableDir*>(d + 1)) + pos * stride;
}
[[gnu::always_inline]] inline void*& slotRecord(unsigned char* slot) { return *reinterpret_cast<void**>(slot); }
[[gnu::always_inline]] inline const int32_t* slotKey(const unsigned char* slot) { return reinterpret_cast<const int32_t*>(slot + sizeof(void*)); }
[[gnu::always_inline]] inline int32_t dirCount(const tableDir* d) {
    return __atomic_load_n(&d->n, __ATOMIC_ACQUIRE);
}
[[gnu::always_inline]] inline void* dirRecordAt(const tableDir* d, size_t pos, size_t stride) {
    return __atomic_load_n(&slotRecord(dirSlot(d, pos, stride)), __ATOMIC_ACQUIRE);
}
[[gnu::always_inline]] inline void* dirRecord(const tableDir* d, int pos) { return dirRecordAt(d, size_t(pos), size_t(d->stride)); }
// The directory of every empty table (it never carries a block).
extern const tableDir kEmptyDir;

inline void* dirAux(const tableDir* d) {
    return __atomic_load_n(&d->aux, __ATOMIC_ACQUIRE);
}
// Writer: hangs blk on the table's current directory, retiring the block it
// replaces. False (blk not taken) when the table has no directory of its
// own (no buffer, or empty).
bool setTableAux(sorted_table& t, void* blk);

[[gnu::always_inline]] inline const tableDir* dirOf(const sorted_table& t) {
    return reinterpret_cast<const tableDir*>(acquire(t.buffer));
}

// What a reader needs of a table: one directory, read once.
struct tableView {
    const tableDir* dir;
    int32_t count;
    unsigned char* at(int pos) const { return static_cast<unsigned char*>(dirRecord(dir, pos)); }
};

inline tableView viewOf(const sorted_table& t) {
    const tableDir* d = dirOf(t);
    return {d ? d : &kEmptyDir, d ? dirCount(d) : 0};
}

// Position of the key, or the complement of its insertion position.
inline int searchDir(const tableDir* d, const void* key) {
    int32_t n = d ? dirCount(d) : 0;
    if (n <= 0) return -1;
    const int32_t kw = d->kw;
    const size_t stride = size_t(d->stride);
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = int((uint32_t(lo) + uint32_t(hi)) >> 1);
        const int32_t* k = slotKey(dirSlot(d, size_t(mid), stride));
        int c = 0;
        for (int i = 0; i < kw; i++) {
            int32_t a = keyWord(key, i);
            if (a != k[i]) {
                c = a < k[i] ? -1 : 1;
                break;
            }
        }
        if (c == 0) return mid;
        if (c > 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return ~lo;
}
inline int searchView(const tableView& v, const void* key) { return searchDir(v.dir, key); }

inline void* lookupIn(const sorted_table& t, const void* key) {
    const tableDir* d = dirOf(t);
    int pos = searchDir(d, key);
    return pos < 0 ? nullptr : dirRecord(d, pos);
}

// The record at a position, or null past the end.
inline void* recordAt(const sorted_table& t, int pos) {
    const tableDir* d = dirOf(t);
    return d && pos >= 0 && pos < dirCount(d) ? dirRecord(d, pos) : nullptr;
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
// one record or none: an empty bucket ends at the shared empty directory,
// a bucket of one compares once.
[[gnu::always_inline]] inline void* lookupWord(hash_table& t, int32_t key) {
    if (int32_t kl = rd(t.bucket[0].keylen); kl != 1) [[unlikely]]
        return lookupWordOther(t, key, kl);
    uint32_t y = (uint32_t(key) >> 16) ^ (uint32_t(key) & 0xFFFF);
    const tableDir* d = dirOf(t.bucket[(y >> 8) ^ (y & 0xFF)]);
    if (!d) return nullptr;
    // One key word: slots of 16 bytes (a wider slot would only place the
    // probes lower in the same block).
    constexpr size_t stride = slotStride(1);
    const int32_t n = dirCount(d);
    if (n == 1) return slotKey(dirSlot(d, 0, stride))[0] == key ? dirRecordAt(d, 0, stride) : nullptr;
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = int((uint32_t(lo) + uint32_t(hi)) >> 1);
        int32_t k = slotKey(dirSlot(d, size_t(mid), stride))[0];
        if (k == key) return dirRecordAt(d, size_t(mid), stride);
        if (k < key) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// ---- the direct index of the one-word tables of the frame path ----------
//
// Ports, neighbours, VRFs, subinterfaces, bundles and labels are looked up
// by one word on every frame, and their numbers are mostly small. For these
// global tables the writer keeps, beside the buckets, an array from key to
// record for the keys 0 to kDirectKeys - 1: such a lookup is one load where
// the bucket fold and search take three dependent ones. The array holds what
// a one-word lookup finds in the buckets (the record of key k in bucket
// fold(k) of a table of one key word, in bucket 0 of a table of none, or
// null; a table of more key words has no record one word can name): every
// write of such a bucket updates it in the same
// call, right after the bucket is published and before anything is retired,
// so a reader sees the old record or the new one, as in the bucket. Other
// keys, and tables of other key widths, take the bucket way. The arrays are
// in zeroed storage: only the pages of keys in use are ever backed.
constexpr uint32_t kDirectKeys = uint32_t(1) << 16;
enum direct_table : int {
    kDirectPort,     // port2vrf_table
    kDirectVrf4,     // vrf2rib4_table
    kDirectVrf6,     // vrf2rib6_table
    kDirectNeigh,    // neigh_table
    kDirectMpls,     // mpls_table
    kDirectVlanout,  // vlanout_table
    kDirectBundle,   // bundle_table
    kDirectTables,
};
struct direct_index {
    void* rec[kDirectKeys];
};
extern direct_index directIndex[kDirectTables];

// lookupWord(t, key) for the table t that index `which` serves.
[[gnu::always_inline]] inline void* lookupDirect(hash_table& t, direct_table which, int32_t key) {
    if (uint32_t(key) < kDirectKeys) [[likely]]
        return acquire(directIndex[which].rec[key]);
    return lookupWord(t, key);
}

// The same for two-word keys (a VLAN on a port), the fold and the compare
// unrolled; a table of fewer key words takes the general way.
[[gnu::noinline]] inline void* lookupPairOther(hash_table& t, int32_t k0, int32_t k1, int32_t keylen) {
    int32_t key[2] = {k0, k1};
    return keylen < 2 ? lookup(t, key) : nullptr;
}

[[gnu::always_inline]] inline void* lookupPair(hash_table& t, int32_t k0, int32_t k1) {
    if (int32_t kl = rd(t.bucket[0].keylen); kl != 2) [[unlikely]]
        return lookupPairOther(t, k0, k1, kl);
    uint32_t x = uint32_t(k0) ^ uint32_t(k1);
    uint32_t y = (x >> 16) ^ (x & 0xFFFF);
    const tableDir* d = dirOf(t.bucket[(y >> 8) ^ (y & 0xFF)]);
    if (!d) return nullptr;
    constexpr size_t stride = slotStride(2);
    static_assert(stride == slotStride(1));
    const int32_t n = dirCount(d);
    if (n == 1) {
        const int32_t* k = slotKey(dirSlot(d, 0, stride));
        return k[0] == k0 && k[1] == k1 ? dirRecordAt(d, 0, stride) : nullptr;
    }
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = int((uint32_t(lo) + uint32_t(hi)) >> 1);
        const int32_t* k = slotKey(dirSlot(d, size_t(mid), stride));
        bool after;
        if (k[0] != k0) {
            after = k0 > k[0];
        } else {
            if (k[1] == k1) return dirRecordAt(d, size_t(mid), stride);
            after = k1 > k[1];
        }
        if (after) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// The same for vlanin_table, keyed {VLAN id, port}: every VLAN id (12 bits)
// on the ports below kDirectTagPorts, at port * 4096 + VLAN id. Tags on
// other ports (the inner tags of QinQ, on subinterface numbers) and tables
// of other key widths take the bucket way.
constexpr uint32_t kDirectTagPorts = 256;
struct direct_tags {
    void* rec[kDirectTagPorts << 12];
};
extern direct_tags directTags;

[[gnu::always_inline]] inline void* lookupTag(int32_t vlan, int32_t port) {
    if (uint32_t(vlan) < 4096 && uint32_t(port) < kDirectTagPorts && rd(vlanin_table.bucket[0].keylen) == 2) [[likely]]
        return acquire(directTags.rec[uint32_t(port) << 12 | uint32_t(vlan)]);
    return lookupPair(vlanin_table, vlan, port);
}

// The same for three-word keys (a MAC address in a bridge).
[[gnu::noinline]] inline void* lookupTripleOther(hash_table& t, int32_t k0, int32_t k1, int32_t k2, int32_t keylen) {
    int32_t key[3] = {k0, k1, k2};
    return keylen < 3 ? lookup(t, key) : nullptr;
}

[[gnu::always_inline]] inline void* lookupTriple(hash_table& t, int32_t k0, int32_t k1, int32_t k2) {
    if (int32_t kl = rd(t.bucket[0].keylen); kl != 3) [[unlikely]]
        return lookupTripleOther(t, k0, k1, k2, kl);
    uint32_t x = uint32_t(k0) ^ uint32_t(k1) ^ uint32_t(k2);
    uint32_t y = (x >> 16) ^ (x & 0xFFFF);
    const tableDir* d = dirOf(t.bucket[(y >> 8) ^ (y & 0xFF)]);
    if (!d) return nullptr;
    constexpr size_t stride = slotStride(3);
    int lo = 0, hi = dirCount(d) - 1;
    while (lo <= hi) {
        int mid = int((uint32_t(lo) + uint32_t(hi)) >> 1);
        const int32_t* k = slotKey(dirSlot(d, size_t(mid), stride));
        bool after;
        if (k[0] != k0) {
            after = k0 > k[0];
        } else if (k[1] != k1) {
            after = k1 > k[1];
        } else {
            if (k[2] == k2) return dirRecordAt(d, size_t(mid), stride);
            after = k2 > k[2];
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
        visit(*static_cast<R*>(dirRecord(v.dir, pos)));
    }
}
template <class R, class F>
void forEach(hash_table& t, F&& visit) {
    WalkGuard g;
    for (auto& b : t.bucket) forEach<R>(b, visit);
}

}  // namespace zelko
