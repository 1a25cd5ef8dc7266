// The counter export: the 100 ms clock of the data plane and the counter,
// state and reply lines it writes to the controller.
//
// Every line maker writes the lines of one record; the exported ones write
// to commandTx and have the table visitor's shape (record, number), so a
// table or tree walk can call them directly. The loop uses the same makers
// against the stream it is given.
#pragma once

#include <cstdint>
#include <cstdio>

#include "control/outqueue.h"
#include "core/util.h"

struct vrf2rib_entry;
struct port2vrf_entry;

// Per-record line makers; arg is the owning VRF or port where the line
// names one, the family (4 or 6) for a VRF entry, unused otherwise.
ZELKO_EXPORT void doStatRound_rou4(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_rou6(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_nat4(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_nat6(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_tun4(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_tun6(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_mcst4(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_mcst6(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_polka4(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_polka6(void* rec, int vrf);
ZELKO_EXPORT void doStatRound_acl(const char* name, int owner, sorted_table* rules);
ZELKO_EXPORT void doStatRound_vrf(void* rec, int family);
ZELKO_EXPORT void doStatRound_insp4(void* rec, int port);
ZELKO_EXPORT void doStatRound_insp6(void* rec, int port);
ZELKO_EXPORT void doStatRound_port(void* rec, int unused);
ZELKO_EXPORT void doStatRound_neigh(void* rec, int unused);
ZELKO_EXPORT void doStatRound_bundle(void* rec, int unused);
ZELKO_EXPORT void doStatRound_nsh(void* rec, int unused);
ZELKO_EXPORT void doStatRound_bridge(void* rec, int unused);
ZELKO_EXPORT void doStatRound_mpls(void* rec, int unused);
ZELKO_EXPORT void doStatRound_vlan(void* rec, int unused);
ZELKO_EXPORT void doStatRound_pppoe(void* rec, int unused);
// Gives one policer its full allowance for the next 100 ms.
ZELKO_EXPORT void doStatRound_policer(void* rec, int unused);

namespace zelko {

constexpr int kStatTickUs = 100000;
constexpr uint32_t kTicksPerSecond = 10;
constexpr uint32_t kTicksPerLongReport = 150;

// One tick of the loop with tick counter value tick (1 for the first tick
// after start): punt budget and policers refilled, a waiting reply sent,
// and the once-a-second and long lines when tick is a multiple of 10 and
// 150. Everything goes to out.
void statTick(uint32_t tick, FILE* out);

// The pieces of a tick, also for tests.
void refillBudgets();
void sendPendingReply(FILE* out);
void statSecond(FILE* out);
void statLong(FILE* out);

// The counter thread's way to the controller: a stream whose lines wait in
// a bounded queue and go out without blocking. When the queue is full the
// thread waits for the controller to take more, refilling the budgets every
// tick meanwhile; once the controller has taken nothing for a second, lines
// that do not fit are dropped whole (counted, said on standard error) until
// it reads again.
class ReportStream {
public:
    static constexpr size_t kQueueBytes = 1 << 20;
    static constexpr int kStallMs = 1000;

    explicit ReportStream(int fd, size_t queueBytes = kQueueBytes);
    ~ReportStream();
    ReportStream(const ReportStream&) = delete;
    ReportStream& operator=(const ReportStream&) = delete;

    FILE* stream() { return file_; }
    // Flushes the stream and sends what the controller takes now.
    void send();
    int64_t dropped() const { return queue_.dropped(); }
    size_t pending() const { return queue_.pending(); }

private:
    static ssize_t cookieWrite(void* self, const char* p, size_t n);
    void take(const char* p, size_t n);
    void commit();
    void waitForRoom(size_t need);
    void sent(size_t bytes) {
        if (bytes) stalled_ = false;
    }

    LineQueue queue_;
    FILE* file_ = nullptr;
    static constexpr size_t kMaxLine = 1 << 16;
    char line_[kMaxLine];
    size_t lineLen_ = 0;
    bool lineCut_ = false;
    bool stalled_ = false;
};

// Line makers against a given stream.
void statVrf(FILE* out, vrf2rib_entry& v, int family);
void statPort(FILE* out, port2vrf_entry& p);
void statAcl(FILE* out, const char* name, int owner, sorted_table& rules);

}  // namespace zelko
