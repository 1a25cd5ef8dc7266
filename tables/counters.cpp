// Counter ids and the threads' counter areas.
#include "tables/counters.h"

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/fatal.h"

namespace zelko {

// Read by every packet thread once a frame and written only when a thread
// starts or ends counting: on a line of its own.
alignas(64) std::atomic<int> countingThreads{0};
constinit thread_local int64_t* myArea __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local uintptr_t countMode __attribute__((tls_model("initial-exec"))) = kCountUndecided;
// Read by every count, written once when the slot range is reserved.
alignas(64) constinit uintptr_t poolBase = uintptr_t(0) - kPoolSpan;

namespace {

// 2^25 lines of 64 bytes: 2 GiB of address space per area, backed only where
// a thread counted. The lower half goes to ids named in headers, the upper
// half to the slots of the slot range.
constexpr size_t kLines = kPoolLine * 2;
static_assert(kPoolSpan / kPoolSlot <= kLines - kPoolLine);
constexpr size_t kAreaBytes = kLines * 64;
constexpr int kAreas = 1024;

[[noreturn]] void outOfMemory() {
    if (!errno) errno = ENOMEM;
    fatal("error allocating memory");
}

// Areas are never unmapped: an ended thread's counts stay in the sums, and
// the next thread to start takes the area over and adds to them.
struct area {
    std::atomic<int64_t*> words{nullptr};
    std::atomic<bool> taken{false};
};
area areas[kAreas];
std::atomic<int> areasUsed{0};  // areas [0, areasUsed) may hold words

// Ids: runs of 1, 2 or 4 lines. Only the allocating thread hands them out,
// but tests build tables on more than one thread, so a mutex guards them
// (never taken on a packet thread).
alignas(64) std::mutex idLock;
uint32_t nextLine = 1;  // line 0: no id
bool idsClosed = false;  // tests: ids look used up
std::vector<uint32_t> freeRuns[3];

int runIndex(uint32_t lines) { return lines <= 1 ? 0 : lines <= 2 ? 1 : 2; }

uint32_t takeRun(uint32_t lines) {
    std::lock_guard<std::mutex> g(idLock);
    if (idsClosed) return 0;
    auto& fl = freeRuns[runIndex(lines)];
    if (!fl.empty()) {
        uint32_t id = fl.back();
        fl.pop_back();
        return id;
    }
    if (nextLine > kPoolLine - lines) return 0;  // out of ids: counts go to the record
    uint32_t id = nextLine;
    nextLine += lines;
    return id;
}

// Clears a run's words in every area (only words that are set: reading a
// page nobody counted in does not back it) and hands the run back. A slot's
// line stays with its slot.
void giveRun(uint32_t id, uint32_t lines) {
    clearCounterWords(size_t(id) * 8, size_t(lines) * 8);
    if (id >= kPoolLine) return;
    std::lock_guard<std::mutex> g(idLock);
    freeRuns[runIndex(lines)].push_back(id);
}

// Returns the thread's area when the thread ends and leaves the count of
// counting threads.
struct areaOwner {
    int index = -1;
    ~areaOwner() {
        if (index < 0) return;
        myArea = nullptr;
        countMode = kCountUndecided;
        areas[index].taken.store(false, std::memory_order_release);
        countingThreads.fetch_sub(1, std::memory_order_acq_rel);
    }
};
thread_local areaOwner owner;

}  // namespace

int64_t* claimArea() {
    for (int i = 0; i < kAreas; i++) {
        bool expect = false;
        if (areas[i].taken.load(std::memory_order_relaxed) ||
            !areas[i].taken.compare_exchange_strong(expect, true, std::memory_order_acq_rel))
            continue;
        int64_t* w = areas[i].words.load(std::memory_order_acquire);
        if (!w) {
            void* m = mmap(nullptr, kAreaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
            if (m == MAP_FAILED) outOfMemory();
            // A frame counts in several records spread over the area: huge
            // pages keep that from costing a TLB miss and a page fault each.
            madvise(m, kAreaBytes, MADV_HUGEPAGE);
            w = static_cast<int64_t*>(m);
            areas[i].words.store(w, std::memory_order_release);
        }
        int used = areasUsed.load(std::memory_order_relaxed);
        while (used < i + 1 &&
               !areasUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        }
        owner.index = i;
        countingThreads.fetch_add(1, std::memory_order_acq_rel);
        myArea = w;
        return w;
    }
    fatal("too many counting threads");
}

void clearCounterWords(size_t base, size_t words) {
    int used = areasUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; i++) {
        int64_t* w = areas[i].words.load(std::memory_order_acquire);
        if (!w) continue;
        for (size_t k = base; k < base + words; k++)
            if (rd(w[k])) wr(w[k], 0);
    }
}

int64_t areaSum(size_t w) {
    int64_t v = 0;
    int used = areasUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; i++) {
        const int64_t* a = areas[i].words.load(std::memory_order_acquire);
        if (a) v += rd(a[w]);
    }
    return v;
}

// ---- where counted records live -------------------------------------------
//
// Three homes, by shape. Small line-aligned records (route records, which
// the lookup index names by their 64-byte aligned address) and records of
// 49 to 112 bytes (labels, NAT sessions, rules) take 128-byte slots in 2 MB
// chunks: the record starts a slot and its header sits in the last 16 bytes
// of the slot before it, so such a record costs 128 bytes instead of the
// allocator's two or three lines and alignment slack. The chunks come from
// one reserved range, so that a slot's counter line follows from its
// address (tables/counters.h). Big records that are mostly zero (a new port
// entry writes a few hundred of its 15,048 bytes) take whole pages that stay
// unbacked until written. Everything else comes from the allocator.

namespace {

enum : uint32_t { kHomeHeap = 0, kHomeSlot = 1, kHomePages = 2 };
constexpr size_t kPage = 4096;

std::mutex poolLock;  // the command thread's; tests build tables on others too
std::atomic<size_t> poolBytes{0};

void* mapOrDie(size_t bytes) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) outOfMemory();
    return m;
}

// Records in the pools hold pointers to heap blocks (a port's rule
// directories); the leak checker must see them.
#if defined(__SANITIZE_ADDRESS__)
#define ZELKO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKO_LEAK_CHECKED 1
#endif
#endif
#if ZELKO_LEAK_CHECKED
void rootRegion(const void* p, size_t n) { __lsan_register_root_region(p, n); }
void unrootRegion(const void* p, size_t n) { __lsan_unregister_root_region(p, n); }
#else
void rootRegion(const void*, size_t) {}
void unrootRegion(const void*, size_t) {}
#endif

// Slots of 128 bytes. A chunk's first line holds its books and, in its last
// 16 bytes, the header of slot 0.
constexpr size_t kSlot = 128;
constexpr size_t kSlotChunk = size_t(2) << 20;
constexpr uint32_t kSlotsPerChunk = uint32_t((kSlotChunk - 64) / kSlot);
constexpr size_t kSlotMax = kSlot - kCountedHead;  // record bytes a slot holds
static_assert(kSlot == kPoolSlot && kSlotChunk % kPoolSlot == 0);

struct slotChunk {
    uint32_t live = 0;    // slots handed out
    uint32_t bumped = 0;  // slots ever handed out (the rest never touched)
    void* freed = nullptr;  // freed slots, linked through their first word
    slotChunk* prev = nullptr;  // chunks with a free slot
    slotChunk* next = nullptr;
};
static_assert(sizeof(slotChunk) <= 64 - kCountedHead);

slotChunk* roomy = nullptr;  // chunks with a free slot, the one to take from first
size_t roomyCount = 0;

unsigned char* slotAt(slotChunk* c, uint32_t i) { return reinterpret_cast<unsigned char*>(c) + 64 + size_t(i) * kSlot; }
slotChunk* chunkOf(const void* rec) {
    return reinterpret_cast<slotChunk*>(uintptr_t(rec) & ~uintptr_t(kSlotChunk - 1));
}

void linkRoomy(slotChunk* c) {
    c->prev = nullptr;
    c->next = roomy;
    if (roomy) roomy->prev = c;
    roomy = c;
    roomyCount++;
}
void unlinkRoomy(slotChunk* c) {
    (c->prev ? c->prev->next : roomy) = c->next;
    if (c->next) c->next->prev = c->prev;
    roomyCount--;
}

// Maps `bytes` more than a multiple of the chunk size and keeps the part
// that starts on a chunk boundary (null when the system has no room).
unsigned char* mapAligned(size_t bytes, int prot) {
    void* v = mmap(nullptr, bytes + kSlotChunk, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (v == MAP_FAILED) return nullptr;
    auto* m = static_cast<unsigned char*>(v);
    auto* c = reinterpret_cast<unsigned char*>((uintptr_t(m) + kSlotChunk - 1) & ~uintptr_t(kSlotChunk - 1));
    if (c > m) munmap(m, size_t(c - m));
    if (c + bytes < m + bytes + kSlotChunk) munmap(c + bytes, size_t(m + bytes + kSlotChunk - (c + bytes)));
    return c;
}

// The slot range: reserved once without access, a chunk of it mapped when
// the pools need one and made inaccessible again when its last slot goes.
// Chunks beyond it (pools of more than 16 M slots) come from anywhere and
// count through their headers.
constexpr uint32_t kRangeChunks = uint32_t(kPoolSpan / kSlotChunk);
unsigned char* range = nullptr;
bool rangeFailed = false;
bool rangeClosed = false;   // tests: the range looks used up
uint32_t rangeBumped = 0;   // chunks of the range ever mapped
std::vector<uint32_t> rangeFree;  // chunks of the range given back

bool inRange(const void* p) { return range && uintptr_t(p) - uintptr_t(range) < kPoolSpan; }

unsigned char* rangeChunk() {
    if (!range && !rangeFailed) {
        range = mapAligned(kPoolSpan, PROT_NONE);
        rangeFailed = !range;
        if (range) wr(poolBase, uintptr_t(range));
    }
    if (!range || rangeClosed) return nullptr;
    uint32_t k;
    if (!rangeFree.empty()) {
        k = rangeFree.back();
        rangeFree.pop_back();
    } else if (rangeBumped < kRangeChunks) {
        k = rangeBumped++;
    } else {
        return nullptr;
    }
    unsigned char* c = range + size_t(k) * kSlotChunk;
    if (mmap(c, kSlotChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
        MAP_FAILED) {
        rangeFree.push_back(k);
        outOfMemory();
    }
    return c;
}

void releaseChunk(unsigned char* c) {
    if (!inRange(c)) {
        munmap(c, kSlotChunk);
        return;
    }
    // Back to no access, and no memory; should the system refuse to split
    // the mapping, the pages go all the same.
    if (mmap(c, kSlotChunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
        madvise(c, kSlotChunk, MADV_DONTNEED);
    rangeFree.push_back(uint32_t(size_t(c - range) / kSlotChunk));
}

slotChunk* newSlotChunk() {
    // On a 2 MB boundary: huge pages, so that the lookups that end in
    // records miss the TLB no more than they did.
    unsigned char* c = rangeChunk();
    if (!c) c = mapAligned(kSlotChunk, PROT_READ | PROT_WRITE);
    if (!c) outOfMemory();
    madvise(c, kSlotChunk, MADV_HUGEPAGE);  // a hint
    rootRegion(c, kSlotChunk);
    poolBytes.fetch_add(kSlotChunk, std::memory_order_relaxed);
    return new (c) slotChunk{};
}

// A zeroed slot; the record starts at the returned address.
unsigned char* takeSlot() {
    std::lock_guard<std::mutex> g(poolLock);
    if (!roomy) linkRoomy(newSlotChunk());
    slotChunk* c = roomy;
    unsigned char* s;
    if (c->freed) {
        s = static_cast<unsigned char*>(c->freed);
        ASAN_UNPOISON_MEMORY_REGION(s - kCountedHead, kSlot);
        c->freed = *reinterpret_cast<void**>(s);
    } else {
        s = slotAt(c, c->bumped++);
    }
    if (++c->live == kSlotsPerChunk) unlinkRoomy(c);
    std::memset(s - kCountedHead, 0, kSlot);
    return s;
}

void giveSlot(unsigned char* s) {
    std::lock_guard<std::mutex> g(poolLock);
    slotChunk* c = chunkOf(s);
    if (c->live-- == kSlotsPerChunk) linkRoomy(c);
    if (c->live == 0 && (roomyCount > 1 || !inRange(c))) {
        // Empty: back to the system, but for one chunk of the range kept for
        // the next adds.
        unlinkRoomy(c);
        ASAN_UNPOISON_MEMORY_REGION(c, kSlotChunk);  // the range may be mapped again for others
        unrootRegion(c, kSlotChunk);
        releaseChunk(reinterpret_cast<unsigned char*>(c));
        poolBytes.fetch_sub(kSlotChunk, std::memory_order_relaxed);
        return;
    }
    *reinterpret_cast<void**>(s) = c->freed;
    c->freed = s;
    ASAN_POISON_MEMORY_REGION(s - kCountedHead, kSlot);
}

// Whole pages from reserves of 64 MB of address space, never backed until
// written; a released block is handed back to the system, so it reads zero
// when it is reused. Free blocks are kept by size in pages.
constexpr size_t kReserve = size_t(64) << 20;
unsigned char* reserveNext = nullptr;
size_t reserveLeft = 0;
std::vector<std::vector<unsigned char*>> freeBlocks;  // by pages

unsigned char* takePages(size_t pages) {
    std::lock_guard<std::mutex> g(poolLock);
    if (freeBlocks.size() > pages && !freeBlocks[pages].empty()) {
        unsigned char* b = freeBlocks[pages].back();
        freeBlocks[pages].pop_back();
        ASAN_UNPOISON_MEMORY_REGION(b, pages * kPage);
        return b;
    }
    size_t bytes = pages * kPage;
    if (reserveLeft < bytes) {
        size_t size = bytes > kReserve ? bytes : kReserve;
        reserveNext = static_cast<unsigned char*>(mapOrDie(size));
        // Small pages: a huge one would back the unwritten parts too.
        madvise(reserveNext, size, MADV_NOHUGEPAGE);
        rootRegion(reserveNext, size);
        reserveLeft = size;
    }
    unsigned char* b = reserveNext;
    reserveNext += bytes;
    reserveLeft -= bytes;
    poolBytes.fetch_add(bytes, std::memory_order_relaxed);
    return b;
}

void givePages(unsigned char* b, size_t pages) {
    madvise(b, pages * kPage, MADV_DONTNEED);  // zero again, and not resident
    ASAN_POISON_MEMORY_REGION(b, pages * kPage);
    std::lock_guard<std::mutex> g(poolLock);
    if (freeBlocks.size() <= pages) freeBlocks.resize(pages + 1);
    freeBlocks[pages].push_back(b);
}

uint32_t linesFor(int pairs) { return pairs <= 4 ? 1 : pairs <= 8 ? 2 : 4; }

void setHead(unsigned char* rec, int pairs, uint32_t lead, uint32_t home) {
    counted_head* h = headOf(rec);
    uint32_t lines = linesFor(pairs);
    // A slot of the range owns its line (one: slots hold at most four pairs).
    const uintptr_t d = uintptr_t(rec) - rd(poolBase);
    h->cid = d < kPoolSpan ? uint32_t(kPoolLine + d / kPoolSlot) : takeRun(lines);
    h->mask = lines * 8 - 1;
    h->lead = lead;
    h->home = home;
}

}  // namespace

void* allocCounted(size_t n, int pairs, bool lineAligned) {
    // A record that would take two lines on the heap costs no more in a
    // slot, and its counts then need no look at its header.
    if (n <= kSlotMax && pairs <= 4 && (lineAligned || kCountedHead + n > 64)) {
        unsigned char* rec = takeSlot();
        setHead(rec, pairs, 0, kHomeSlot);
        // The rest of the slot is no one's: a read past the record shows.
        ASAN_POISON_MEMORY_REGION(rec + n, kSlotMax - n);
        return rec;
    }
    // A line-aligned record keeps its header at the end of the line before
    // it, so a frame reads the record's first line as it did without one.
    size_t lead = lineAligned ? 64 : kCountedHead;
    size_t size = (lead + n + 63) / 64 * 64;
    auto* base = static_cast<unsigned char*>(std::aligned_alloc(64, size));
    if (!base) outOfMemory();
    std::memset(base, 0, size);
    unsigned char* rec = base + lead;
    setHead(rec, pairs, uint32_t(lead), kHomeHeap);
    return rec;
}

namespace {
bool allZero(const unsigned char* p, size_t n) {
    size_t i = 0;
    if (!(uintptr_t(p) & 7))
        for (; i + 8 <= n; i += 8)
            if (rd(*reinterpret_cast<const uint64_t*>(p + i))) return false;
    for (; i < n; i++)
        if (rd(p[i])) return false;
    return true;
}
}  // namespace

bool sparseWorthIt(const void* src, size_t n) {
    const size_t pages = (kCountedHead + n + kPage - 1) / kPage;
    if (pages < 2) return false;
    // Record bytes [p * kPage - head, (p + 1) * kPage - head) fall on page p.
    const auto* s = static_cast<const unsigned char*>(src);
    size_t zeroPages = 0;
    for (size_t p = 0; p < pages; p++) {
        size_t from = p ? p * kPage - kCountedHead : 0, to = (p + 1) * kPage - kCountedHead;
        if (to > n) to = n;
        zeroPages += allZero(s + from, to - from);
    }
    // The rounding to whole pages must cost less than the pages saved.
    return zeroPages * kPage > pages * kPage - (kCountedHead + n);
}

void* allocCountedSparse(size_t n, int pairs) {
    const size_t pages = (kCountedHead + n + kPage - 1) / kPage;
    unsigned char* rec = takePages(pages) + kCountedHead;
    setHead(rec, pairs, uint32_t(kCountedHead), kHomePages | uint32_t(pages) << 2);
    return rec;
}

void prefaultForReading(const void* rec, size_t n) {
    const auto* p = static_cast<const unsigned char*>(rec);
    for (size_t off = 0; off < n; off += kPage) (void)rd(p[off]);
    if (n) (void)rd(p[n - 1]);
}

void freeCounted(void* rec) {
    if (!rec) return;
    counted_head* h = headOf(rec);
    if (h->cid) giveRun(h->cid, (h->mask + 1) / 8);
    auto* r = static_cast<unsigned char*>(rec);
    switch (h->home & 3) {
    case kHomeSlot:
        giveSlot(r);
        break;
    case kHomePages:
        givePages(r - kCountedHead, h->home >> 2);
        break;
    default:
        std::free(r - h->lead);
    }
}

void releaseCounted(void* rec) { freeCounted(rec); }

size_t countedPoolBytes() { return poolBytes.load(std::memory_order_relaxed); }

void exhaustCounterIds(bool slotRange, bool ids) {
    {
        std::lock_guard<std::mutex> g(poolLock);
        rangeClosed = slotRange;
    }
    std::lock_guard<std::mutex> g(idLock);
    idsClosed = ids;
}

size_t reserveCounterWords(size_t words) {
    uint32_t lines = uint32_t((words + 7) / 8);
    std::lock_guard<std::mutex> g(idLock);
    if (nextLine > kPoolLine - lines) fatal("error allocating memory");
    uint32_t id = nextLine;
    nextLine += lines;
    return size_t(id) * 8;
}

}  // namespace zelko
