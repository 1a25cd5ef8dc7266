// Counter ids and the threads' counter areas.
#include "tables/counters.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/fatal.h"

namespace zelko {

// Read by every packet thread once a frame and written only when a thread
// starts or ends counting: on a line of its own.
alignas(64) std::atomic<int> countingThreads{0};
constinit thread_local int64_t* myArea __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local uintptr_t countMode __attribute__((tls_model("initial-exec"))) = kCountUndecided;

namespace {

// 2^24 lines of 64 bytes: 1 GiB of address space per area, backed only where
// a thread counted.
constexpr size_t kLines = size_t(1) << 24;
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
std::vector<uint32_t> freeRuns[3];

int runIndex(uint32_t lines) { return lines <= 1 ? 0 : lines <= 2 ? 1 : 2; }

uint32_t takeRun(uint32_t lines) {
    std::lock_guard<std::mutex> g(idLock);
    auto& fl = freeRuns[runIndex(lines)];
    if (!fl.empty()) {
        uint32_t id = fl.back();
        fl.pop_back();
        return id;
    }
    if (nextLine > kLines - lines) return 0;  // out of ids: counts go to the record
    uint32_t id = nextLine;
    nextLine += lines;
    return id;
}

// Clears a run's words in every area (only words that are set: reading a
// page nobody counted in does not back it) and hands the run back.
void giveRun(uint32_t id, uint32_t lines) {
    clearCounterWords(size_t(id) * 8, size_t(lines) * 8);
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

void* allocCounted(size_t n, int pairs, bool lineAligned) {
    uint32_t lines = pairs <= 4 ? 1 : pairs <= 8 ? 2 : 4;
    // A line-aligned record keeps its header at the end of the line before
    // it, so a frame reads the record's first line as it did without one.
    size_t lead = lineAligned ? 64 : kCountedHead;
    size_t size = (lead + n + 63) / 64 * 64;
    auto* base = static_cast<unsigned char*>(std::aligned_alloc(64, size));
    if (!base) outOfMemory();
    std::memset(base, 0, size);
    unsigned char* rec = base + lead;
    counted_head* h = headOf(rec);
    h->cid = takeRun(lines);
    h->mask = lines * 8 - 1;
    h->lead = uint32_t(lead);
    return rec;
}

void freeCounted(void* rec) {
    if (!rec) return;
    counted_head* h = headOf(rec);
    if (h->cid) giveRun(h->cid, (h->mask + 1) / 8);
    std::free(static_cast<unsigned char*>(rec) - h->lead);
}

void releaseCounted(void* rec) { freeCounted(rec); }

size_t reserveCounterWords(size_t words) {
    uint32_t lines = uint32_t((words + 7) / 8);
    std::lock_guard<std::mutex> g(idLock);
    if (nextLine > kLines - lines) fatal("error allocating memory");
    uint32_t id = nextLine;
    nextLine += lines;
    return size_t(id) * 8;
}

}  // namespace zelko
