// Counters that packet threads add to without sharing a cache line.
//
// A counted record (a table or tree record, a port's counter record) is
// allocated with a small header in front of it that holds its counter id.
// Each packet thread owns a counter area, a lazily backed array with one
// 64-byte line per id (a record of more than four counter pairs spans
// several consecutive ids). A counter word at byte offset o of the record
// lands in word o / 8 of the record's lines, so every (pack, byte) pair of a
// record has a place of its own in every area.
//
// A thread counts straight into the record while it is the only thread that
// counts: one writer, nothing lost, and the frame path stays as short as it
// was. As soon as a second thread counts, every thread counts into its area;
// when threads end and one is left, it goes back to the record. The value of
// a counter is always the record's own field plus the words of every area,
// and that is what the counter export and the console show.
//
// Ids are handed out by the allocating thread (the command thread) and come
// back only when the record is released after its grace time; its words in
// every area are cleared then, so a record that replaces another starts
// from the counters it was built with.
//
// Pooled records (128-byte slots, route records above all) need no header
// to be counted: their slots lie in one reserved range of address space, and
// slot s of the range owns area line kPoolLine + s. A count finds the line
// from the record's address alone, so the line's miss overlaps with the
// record's own instead of waiting for the header's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/shared.h"

namespace zelko {

// Header in front of every counted record.
struct counted_head {
    uint32_t cid;   // first line of the record's words; 0: none (counts go to the record)
    uint32_t mask;  // words per line run minus one (7, 15, 31)
    uint32_t lead;  // bytes from the allocation's start to the record
    uint32_t home;  // where the record lives (tables/counters.cpp)
};
constexpr size_t kCountedHead = sizeof(counted_head);

inline counted_head* headOf(const void* rec) {
    return reinterpret_cast<counted_head*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(rec)) -
                                           kCountedHead);
}

// A zeroed record of n bytes with room for `pairs` counter pairs (at most
// 16) in each area; on a 16-byte boundary, or on a cache line of its own when
// lineAligned. Ends the process with "error allocating memory" when memory
// runs out.
void* allocCounted(size_t n, int pairs = 4, bool lineAligned = false);
// The same for a record of n bytes that is mostly zero: it is placed on
// pages of its own, not backed until written, so the caller must copy into
// it only the words that are not zero. Worth it (sparseWorthIt) when whole
// pages of src are zero.
bool sparseWorthIt(const void* src, size_t n);
void* allocCountedSparse(size_t n, int pairs = 4);
// Reads every page of a record once, so that readers do not take the
// kernel's first-read fault on its unwritten pages.
void prefaultForReading(const void* rec, size_t n);
// Releases a counted record at once (no reader may hold it). Null is fine.
void freeCounted(void* rec);
// retireWith deleter for counted records.
void releaseCounted(void* rec);
// Memory the record pools hold from the system (outside the allocator's
// books), in bytes.
size_t countedPoolBytes();

// Tests: makes the slot range (new chunks come from elsewhere and count
// through their headers) and the header ids (new records count in place)
// look used up, until called again with false.
void exhaustCounterIds(bool slotRange, bool ids);

// A fixed run of counter words outside any record (drop counters): words
// [0, words) of the run map to the area words returned + i.
size_t reserveCounterWords(size_t words);
// Clears words [base, base + words) in every area (tests and resets).
void clearCounterWords(size_t base, size_t words);

// Threads that have counted and not ended. One: that thread counts in place.
extern std::atomic<int> countingThreads;
// The calling thread's area (null until its first count).
extern constinit thread_local int64_t* myArea __attribute__((tls_model("initial-exec")));
int64_t* claimArea();

// How the calling thread counts, decided once per frame by countFrame():
// kCountInPlace, or the address of its area. A thread that has decided
// nothing yet (kCountUndecided) decides at every count. A decision that has
// gone stale is still sound: a thread decides to count in place only once it
// is registered and alone, and every thread that registers after it sees
// more than one and counts in its area.
constexpr uintptr_t kCountUndecided = 0;
constexpr uintptr_t kCountInPlace = 1;
extern constinit thread_local uintptr_t countMode __attribute__((tls_model("initial-exec")));

// The area to count in now, or null to count in place (claims an area on
// the thread's first count).
inline int64_t* countingArea() {
    int64_t* a = myArea;
    if (!a) [[unlikely]]
        a = claimArea();
    return countingThreads.load(std::memory_order_acquire) <= 1 ? nullptr : a;
}

// Decides how the calling thread counts the frame it begins: one look at
// the number of counting threads per frame instead of one per count.
inline void countFrame() {
    int64_t* a = countingArea();
    countMode = a ? reinterpret_cast<uintptr_t>(a) : kCountInPlace;
}

// The sum of area word w over every area.
int64_t areaSum(size_t w);

// The slot range: kPoolSpan bytes from poolBase, one area line per kPoolSlot
// bytes from line kPoolLine on. Until the range is reserved poolBase is
// -kPoolSpan, which no record's address is within kPoolSpan of.
constexpr size_t kPoolSlot = 128;
constexpr size_t kPoolSpan = size_t(2) << 30;  // 16 M slots
constexpr size_t kPoolLine = size_t(1) << 24;  // lines below are the headers' ids
extern constinit uintptr_t poolBase;

// Where a record's counter words are in every area: line (in words) and the
// mask that folds a field's word offset into the record's run of lines.
struct counter_place {
    size_t line;
    size_t mask;
};

// For a pooled record, from its address (no load but poolBase, which stays
// cached); else from its header. False: the record has no id and counts in
// place.
[[gnu::always_inline]] inline bool placeOf(const void* rec, counter_place& at) {
    const uintptr_t d = uintptr_t(rec) - rd(poolBase);
    if (d < kPoolSpan) {
        at = {(kPoolLine + (d / kPoolSlot)) * 8, 7};
        return true;
    }
    const counted_head& h = *headOf(rec);
    const uint32_t cid = rd(h.cid);
    if (!cid) return false;
    at = {size_t(cid) * 8, h.mask};
    return true;
}
// True when rec lies in the slot range (its counter line needs no header).
inline bool pooled(const void* rec) { return uintptr_t(rec) - rd(poolBase) < kPoolSpan; }

inline size_t fieldOffset(const void* rec, const int64_t& field) {
    return size_t(reinterpret_cast<const unsigned char*>(&field) - static_cast<const unsigned char*>(rec));
}
inline size_t wordAt(const counter_place& at, const void* rec, const int64_t& field) {
    return at.line + ((fieldOffset(rec, field) >> 3) & at.mask);
}

// The area the calling thread counts this frame in, or null for in place.
[[gnu::always_inline]] inline int64_t* countArea() {
    uintptr_t m = countMode;
    if (m == kCountInPlace) [[likely]]
        return nullptr;
    if (m == kCountUndecided) [[unlikely]]
        return countingArea();
    return reinterpret_cast<int64_t*>(m);
}

// Adds one frame of len bytes to the (pack, byte) pair of counted record rec.
[[gnu::always_inline]] inline void countPair(const void* rec, int64_t& pack, int64_t& byte, int len) {
    if (int64_t* a = countArea()) {
        counter_place at;
        if (placeOf(rec, at)) [[likely]] {
            bump(a[wordAt(at, rec, pack)], 1);
            bump(a[wordAt(at, rec, byte)], len);
            return;
        }
    }
    bump(pack, 1);
    bump(byte, len);
}

// Adds to word i of a reserved run (base from reserveCounterWords) or, while
// one thread counts, to the in-place pair.
[[gnu::always_inline]] inline void countRun(size_t base, size_t i, int64_t& pack, int64_t& byte, int len) {
    if (int64_t* a = countArea()) {
        bump(a[base + i], 1);
        bump(a[base + i + 1], len);
        return;
    }
    bump(pack, 1);
    bump(byte, len);
}

// The calling thread's own share of a counter (all of it while the thread
// counts alone): for decisions a frame takes by its count, such as sampling
// one frame in n, without reading other threads' areas.
inline int64_t ownCount(const void* rec, const int64_t& field) {
    const int64_t* a = countArea();
    counter_place at;
    if (!a || !placeOf(rec, at)) return rd(field);
    return rd(a[wordAt(at, rec, field)]);
}

// The value of one counter field of a counted record: the field plus every
// thread's share.
inline int64_t counterOf(const void* rec, const int64_t& field) {
    int64_t v = rd(field);
    counter_place at;
    if (placeOf(rec, at)) v += areaSum(wordAt(at, rec, field));
    return v;
}

}  // namespace zelko
