// Retire list: two FIFOs, one per grace class, so each stays ordered by the
// time its blocks become free and reclaim stops at the first young one.
//
// Walk guards and the retire sequence. Every retired block gets the next
// sequence number, published with a release store after the block was
// unlinked. A guard snapshots the sequence into a slot. A walker that saw
// sequence s has seen every unlink numbered s or less, so it can only hold
// blocks numbered above s: reclaim frees a block only when its number is at
// most every active snapshot. Guard and reclaim both update the slot with a
// read-modify-write, which closes the window between the snapshot and the
// slot store: either reclaim sees the slot, or the walker sees every unlink
// that reclaim is about to free.
// Packet threads publish the same snapshot per frame with a plain store.
#include "tables/retire.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/fatal.h"

namespace zelko {

// On a line of its own: every packet thread reads it, and nothing the
// command thread writes more often should drag it out of their caches.
alignas(64) std::atomic<uint64_t> retireSeq{0};
[[maybe_unused]] char retireSeqPad[64 - sizeof(std::atomic<uint64_t>)];

[[gnu::tls_model("initial-exec")]] constinit thread_local frameSlotState mySlot;

namespace {

struct retired {
    void* p;
    void (*release)(void*);  // null: std::free
    uint64_t seq;
    int64_t stamp;
};

void release(const retired& r) {
    if (r.release) r.release(r.p);
    else std::free(r.p);
}

// A growable ring; only the command thread touches it.
struct fifo {
    retired* v = nullptr;
    size_t cap = 0, head = 0, n = 0;

    void push(const retired& r) {
        if (n == cap) resize(cap ? cap * 2 : 256);
        v[(head + n) % cap] = r;
        n++;
    }
    const retired& front() const { return v[head]; }
    void pop() {
        head = (head + 1) % cap;
        n--;
    }
    // A burst of changes can grow the ring far beyond what a steady load
    // needs; once it has drained, or has drained to a small part of its
    // size while a trickle keeps it from emptying, give that memory back.
    void trim() {
        if (cap <= 256) return;
        if (!n) {
            std::free(v);
            v = nullptr;
            cap = head = 0;
        } else if (n < cap / 8) {
            resize(cap / 4);
        }
    }

private:
    void resize(size_t ncap) {
        auto* nv = static_cast<retired*>(std::malloc(ncap * sizeof(retired)));
        if (!nv) {
            errno = ENOMEM;
            fatal("error allocating memory");
        }
        for (size_t i = 0; i < n; i++) nv[i] = v[(head + i) % cap];
        std::free(v);
        v = nv;
        cap = ncap;
        head = 0;
    }
};

fifo queues[2];
constexpr int64_t graceNs[2] = {kArrayGraceNs, kRecordGraceNs};

// 0: free; otherwise the guard's sequence snapshot plus one.
constexpr int kSlots = 64;
std::atomic<uint64_t> slots[kSlots];

constexpr int kFrameSlots = 256;
frameSlot frameSlots[kFrameSlots];
std::atomic<int> frameSlotsSeen{0};  // slots ever claimed: reclaim scans no further

struct slotOwner {
    bool armed = false;
    ~slotOwner() {
        if (!mySlot.s) return;
        mySlot.s->snap.store(0, std::memory_order_release);
        mySlot.s->used.store(false, std::memory_order_release);
        mySlot.s = nullptr;
    }
};
thread_local slotOwner myOwner;

frameSlot* claimFrameSlot() {
    for (int i = 0; i < kFrameSlots; i++) {
        bool expect = false;
        if (frameSlots[i].used.compare_exchange_strong(expect, true, std::memory_order_acq_rel)) {
            int seen = frameSlotsSeen.load(std::memory_order_relaxed);
            while (seen < i + 1 &&
                   !frameSlotsSeen.compare_exchange_weak(seen, i + 1, std::memory_order_release)) {
            }
            return &frameSlots[i];
        }
    }
    return nullptr;  // more packet threads than slots: grace time alone
}

clockFn theClock = nullptr;

// Reading the monotonic clock costs tens of nanoseconds, more than the rest
// of a retire, and a busy command stream retires on almost every line. So a
// block is retired without a stamp, and the blocks waiting at the tail of
// each queue are stamped together by a later reclaim, with one reading
// taken after every one of their unlinks: a later stamp only frees later.
// A reclaim takes a reading when the kernel's coarse clock has ticked since
// the last one, and otherwise every kReadEvery calls, so that a busy stream
// reads the clock once per so many lines and frees what it retires a few
// lines later than it would with a reading per line. Between readings the
// later of the last reading and the coarse time, which never runs ahead of
// the monotonic one, stands for the time: never later than the true time.
// A replaced clock (tests) is read for every stamp, as before.
constexpr int64_t kUnstamped = INT64_MAX;
constexpr unsigned kReadEvery = 16;
size_t unstamped[2];  // blocks at the tail of each queue without a stamp
int64_t lastReading = INT64_MIN / 2;
int64_t lastReadingTick = INT64_MIN / 2;
unsigned sinceReading = 0;

int64_t coarseNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Takes a reading when one is due (or forced), stamping what waits for a
// stamp, and returns a time no later than now.
int64_t settleStamps(bool force = false) {
    if (theClock) return theClock();
    int64_t tick = coarseNs();
    if (force || tick != lastReadingTick || ++sinceReading >= kReadEvery) {
        lastReading = monotonicNs();
        lastReadingTick = tick;
        sinceReading = 0;
        for (int g = 0; g < 2; g++) {
            fifo& q = queues[g];
            for (size_t i = q.n - unstamped[g]; i < q.n; i++) q.v[(q.head + i) % q.cap].stamp = lastReading;
            unstamped[g] = 0;
        }
    }
    return tick > lastReading ? tick : lastReading;
}

// The smallest snapshot of an active guard or frame plus one (UINT64_MAX if
// none): blocks numbered below it are held by no reader that marks itself.
// Walk slots are read with a read-modify-write, which sees the latest value:
// a guard that began earlier is seen, and one that begins later
// synchronises with this scan and so sees every unlink before it.
uint64_t walkBound() {
    uint64_t bound = UINT64_MAX;
    for (auto& s : slots) {
        uint64_t v = s.fetch_add(0, std::memory_order_acq_rel);
        if (v && v < bound) bound = v;
    }
    int seen = frameSlotsSeen.load(std::memory_order_acquire);
    for (int i = 0; i < seen; i++) {
        uint64_t v = frameSlots[i].snap.load(std::memory_order_acquire);
        if (v && v < bound) bound = v;
    }
    return bound;
}

// Scanning the slots costs a few dozen locked instructions; under a steady
// stream of deletions do it at most every 200 us unless the list is long.
constexpr int64_t kScanGapNs = 200'000;
constexpr size_t kScanBacklog = 4096;
int64_t lastScan = INT64_MIN / 2;

}  // namespace

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void setRetireClock(clockFn f) {
    // What waits for a stamp gets one from the clock it was retired under.
    if (!theClock) settleStamps(true);
    theClock = f;
    lastScan = INT64_MIN / 2;
}

void retire(void* p, grace g) { retireWith(p, nullptr, g); }

void retireWith(void* p, void (*release)(void*), grace g) {
    if (!p) return;
    uint64_t seq = retireSeq.load(std::memory_order_relaxed) + 1;
    if (theClock) {
        queues[int(g)].push({p, release, seq, theClock()});
    } else {
        queues[int(g)].push({p, release, seq, kUnstamped});
        unstamped[int(g)]++;
    }
    retireSeq.store(seq, std::memory_order_release);
}

void reclaim() {
    size_t pending = queues[0].n + queues[1].n;
    if (!pending) return;
    int64_t t = settleStamps();
    bool due = false;
    for (int g = 0; g < 2; g++)
        if (queues[g].n && t - queues[g].front().stamp >= graceNs[g]) due = true;
    int64_t gap = t - lastScan;
    if (!due || (gap >= 0 && gap < kScanGapNs && pending < kScanBacklog)) return;
    lastScan = t;
    uint64_t bound = walkBound();
    for (int g = 0; g < 2; g++) {
        fifo& q = queues[g];
        while (q.n) {
            const retired& r = q.front();
            if (t - r.stamp < graceNs[g] || r.seq >= bound) break;
            release(r);
            q.pop();
        }
        q.trim();
    }
}

void reclaimAll() {
    unstamped[0] = unstamped[1] = 0;
    for (auto& q : queues) {
        while (q.n) {
            release(q.front());
            q.pop();
        }
    }
}

size_t retiredCount() { return queues[0].n + queues[1].n; }
size_t retiredCount(grace g) { return queues[int(g)].n; }

WalkGuard::WalkGuard() {
    for (;;) {
        uint64_t snap = retireSeq.load(std::memory_order_acquire) + 1;
        for (int i = 0; i < kSlots; i++) {
            uint64_t expect = 0;
            if (slots[i].compare_exchange_strong(expect, snap, std::memory_order_acq_rel)) {
                slot_ = i;
                return;
            }
        }
        sched_yield();  // 64 walks at once: wait for one to end
    }
}

// No fence here: the frame's first table read may pass the slot store, but
// only by the time a store takes to leave the core, far below the grace
// time that every block also waits out.
void frameBegin() {
    if (!frameMark()) mySlot.inner++;
}

std::atomic<uint64_t>* frameMarkFirst() {
    if (mySlot.tried) return nullptr;
    mySlot.tried = true;
    mySlot.s = claimFrameSlot();
    if (!mySlot.s) return nullptr;
    myOwner.armed = true;  // registers the give-back at thread exit
    return frameMark();
}

void frameEnd() {
    if (mySlot.inner) {
        mySlot.inner--;
        return;
    }
    if (mySlot.s) mySlot.s->snap.store(0, std::memory_order_release);
}

WalkGuard::~WalkGuard() { slots[slot_].store(0, std::memory_order_release); }

}  // namespace zelko
