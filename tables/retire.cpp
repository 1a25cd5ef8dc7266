// Retire list: two FIFOs, one per grace class, so each stays ordered by the
// time its blocks become free and reclaim stops at the first young one.
//
// Walk guards and the retire sequence. Every retired block gets the next
// sequence number, published with a release store after the block was
// unlinked. A guard snapshots the sequence into a slot. A walker that saw
// sequence s has seen every unlink numbered s or less, so it can only hold
// blocks numbered above s: reclaim frees a block only when its number is at
// most every active snapshot. The seq_cst fences on both sides close the
// window between the snapshot and the slot store: either reclaim sees the
// slot, or the walker sees every unlink that reclaim is about to free.
#include "tables/retire.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/util.h"

namespace zelko {

#ifdef ZELKO_TSAN
char graceSync;
#endif

namespace {

struct retired {
    void* p;
    uint64_t seq;
    int64_t stamp;
};

// A growable ring; only the command thread touches it.
struct fifo {
    retired* v = nullptr;
    size_t cap = 0, head = 0, n = 0;

    void push(const retired& r) {
        if (n == cap) {
            size_t ncap = cap ? cap * 2 : 256;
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
        v[(head + n) % cap] = r;
        n++;
    }
    const retired& front() const { return v[head]; }
    void pop() {
        head = (head + 1) % cap;
        n--;
    }
};

fifo queues[2];
constexpr int64_t graceNs[2] = {kArrayGraceNs, kRecordGraceNs};

std::atomic<uint64_t> retireSeq{0};

// 0: free; otherwise the guard's sequence snapshot plus one.
constexpr int kSlots = 64;
std::atomic<uint64_t> slots[kSlots];

clockFn theClock = nullptr;

int64_t now() { return theClock ? theClock() : monotonicNs(); }

// The smallest snapshot of an active guard plus one (UINT64_MAX if none):
// blocks numbered below it are held by no walk.
uint64_t walkBound() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t bound = UINT64_MAX;
    for (auto& s : slots) {
        uint64_t v = s.load(std::memory_order_seq_cst);
        if (v && v < bound) bound = v;
    }
#ifdef ZELKO_TSAN
    __tsan_acquire(&graceSync);
#endif
    return bound;
}

}  // namespace

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void setRetireClock(clockFn f) { theClock = f; }

void retire(void* p, grace g) {
    if (!p) return;
    uint64_t seq = retireSeq.load(std::memory_order_relaxed) + 1;
    queues[int(g)].push({p, seq, now()});
    retireSeq.store(seq, std::memory_order_release);
}

void reclaim() {
    if (!queues[0].n && !queues[1].n) return;
    int64_t t = now();
    bool scanned = false;
    uint64_t bound = 0;
    for (int g = 0; g < 2; g++) {
        fifo& q = queues[g];
        while (q.n) {
            const retired& r = q.front();
            if (t - r.stamp < graceNs[g]) break;
            if (!scanned) {
                bound = walkBound();
                scanned = true;
            }
            if (r.seq >= bound) break;
            std::free(r.p);
            q.pop();
        }
    }
}

void reclaimAll() {
    for (auto& q : queues) {
        while (q.n) {
            std::free(q.front().p);
            q.pop();
        }
    }
}

size_t retiredCount() { return queues[0].n + queues[1].n; }

WalkGuard::WalkGuard() {
    for (;;) {
        uint64_t snap = retireSeq.load(std::memory_order_acquire) + 1;
        for (int i = 0; i < kSlots; i++) {
            uint64_t expect = 0;
            if (slots[i].compare_exchange_strong(expect, snap, std::memory_order_seq_cst)) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                slot_ = i;
                return;
            }
        }
        sched_yield();  // 64 walks at once: wait for one to end
    }
}

WalkGuard::~WalkGuard() { slots[slot_].store(0, std::memory_order_release); }

}  // namespace zelko
