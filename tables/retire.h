// Deferred release of memory that lock-free readers may still hold.
//
// The command thread is the only writer of the tables. When it replaces an
// array or unlinks a route record it does not free the memory at once: it
// retires it here, stamped with the monotonic time and a retire sequence
// number, and frees it on a later write call once the grace time has passed.
// Packet threads rely on the grace time alone (a lookup finishes well within
// it), or on marking their frames (frameBegin/frameEnd). Readers that hold a record across slow work (a socket write, console
// output) take a WalkGuard: nothing retired after the guard began is freed
// until the guard ends, however long that takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelko {

enum class grace : uint8_t {
    array,   // a replaced table array: readable 10 ms after the switch
    record,  // a removed route record: readable 1 ms after the unlink
};
constexpr int64_t kArrayGraceNs = 10'000'000;
constexpr int64_t kRecordGraceNs = 1'000'000;

// Hands p (from malloc) over for release after its grace time. p may be null.
// Command thread only.
void retire(void* p, grace g);
// The same for memory or a handle that is not released with free: release(p)
// runs instead, after the same grace and guards. For handles a record holds
// (an OpenSSL key or context of a neighbour, tunnel or port): when the record
// is replaced or removed, its handle is retired with its deleter, so no frame
// still using the old record sees it freed, and none is leaked.
void retireWith(void* p, void (*release)(void*), grace g);
// Frees what is old enough and held by no active walk. Command thread only;
// the table and tree write operations call it.
void reclaim();
// Frees everything retired, guards and grace times notwithstanding. For tests
// and teardown, when no reader runs.
void reclaimAll();
// Blocks retired and not yet freed, in all or in one grace class.
size_t retiredCount();
size_t retiredCount(grace g);

// The clock the grace times are measured with, in nanoseconds.
using clockFn = int64_t (*)();
int64_t monotonicNs();
// Replaces the clock (tests); null restores the monotonic clock.
void setRetireClock(clockFn f);

// Keeps everything retired from now on alive until the guard ends. Cheap (one
// compare-and-swap and a fence), lock-free, nestable; not for packet threads.
class WalkGuard {
public:
    WalkGuard();
    ~WalkGuard();
    WalkGuard(const WalkGuard&) = delete;
    WalkGuard& operator=(const WalkGuard&) = delete;

private:
    int slot_;
};

// Packet threads mark each frame. Between the marks the thread may hold
// table memory; nothing retired after the frame began is freed until the
// frame ends, so a thread preempted in mid-frame for longer than the grace
// time still reads valid memory. The marks are two relaxed-cost stores to a
// slot of the thread's own (claimed on the first frame), no lock, no fence.
// A thread that does not mark its frames relies on the grace time alone.
// Marks nest: a frame begun inside another frame of the same thread (a
// nested processDataPacket) leaves the outer frame's mark as it is, and its
// end does not clear it.
void frameBegin();
void frameEnd();

// One per packet thread, on a cache line of its own: 0 between frames,
// otherwise the frame's sequence snapshot plus one.
struct alignas(64) frameSlot {
    std::atomic<uint64_t> snap{0};
    std::atomic<bool> used{false};
};
// The calling thread's slot, given back when the thread ends. Trivially
// destructible and in the initial TLS block, so a frame's marks reach it
// with one thread-pointer offset: no init guard, no TLS lookup call.
struct frameSlotState {
    frameSlot* s = nullptr;
    bool tried = false;
    uint64_t snap = 0;     // the sequence as last read, plus one
    unsigned frames = 0;   // frames marked since
    unsigned inner = 0;    // frameBegin calls made inside an outer frame
};
extern constinit thread_local frameSlotState mySlot __attribute__((tls_model("initial-exec")));
extern std::atomic<uint64_t> retireSeq;
constexpr unsigned kSnapFrames = 64;  // frames per fresh read of the sequence
// The first mark of a thread: claims its slot.
std::atomic<uint64_t>* frameMarkFirst();

// frameBegin that hands back the mark it set (null: the thread has no slot,
// or an outer frame of the thread holds the mark and the nested frame sets
// none), so that the end of the frame need not find the thread's slot again.
inline std::atomic<uint64_t>* frameMark() {
    frameSlot* slot = mySlot.s;
    if (!slot) [[unlikely]]
        return frameMarkFirst();
    // A frame nested in one of this thread's own (a hairpin, a flood or
    // monitor copy run through the pipeline) keeps the outer frame's mark:
    // a fresh snapshot would release what the outer frame still holds, and
    // clearing it at the nested end would end the outer frame's protection.
    // Only this thread writes its slot, so a relaxed read is exact.
    if (slot->snap.load(std::memory_order_relaxed) != 0) return nullptr;
    // An older snapshot is a safe one: it claims every block retired since,
    // a superset of what this frame can hold. Reading the sequence only
    // every few frames keeps the command thread's retires, which write it,
    // from costing every packet thread a cache miss per frame.
    if (mySlot.frames++ % kSnapFrames == 0) mySlot.snap = retireSeq.load(std::memory_order_acquire) + 1;
    slot->snap.store(mySlot.snap, std::memory_order_release);
    return &slot->snap;
}

class FrameGuard {
public:
    FrameGuard() : mark_(frameMark()) {}
    ~FrameGuard() {
        if (mark_) mark_->store(0, std::memory_order_release);
    }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    std::atomic<uint64_t>* mark_;
};

}  // namespace zelko
