// Multi-core scaling: 1, 2, 4 and 8 packet threads, each with its own
// context and receiving port, forward IPv4 frames through the full table
// while the command thread withdraws and re-adds routes of it, 50,000 changes
// a second.
// Each count of threads runs twice: one frame per processDataPacket, and in
// bursts of 32 through processDataBurst, the way the host's ports hand their
// receive batches over. Reports the aggregate frames per second and the
// ratio to one thread times the thread count (1.0 is linear).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bench/rig.h"
#include "core/util.h"
#include "tables/retire.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"

namespace zb {
namespace {

constexpr auto kRunTime = std::chrono::milliseconds(500);
constexpr int kRounds = 3;  // alternating runs of one thread and of n threads
constexpr size_t kChurn = 10'000;  // routes the command thread keeps withdrawing and re-adding
constexpr uint64_t kChurnRate = 50'000;  // route changes per second

std::vector<prefix4> table;
std::vector<uint32_t> dsts;
zt::Bytes frame;

void setUp() {
    startLibrary();
    buildNetwork();
    table = fib4();
    auto lines = routeLines4(table);
    runAll(lines);
    dsts = keys4(table, kKeyCount, spread::covered);
    frame = zt::Frame().eth("02:00:00:00:00:01", "02:00:00:00:00:aa").ipv4("192.0.2.1", "10.0.0.1", 64)
                .udp(1000, 2000).payload(zt::Bytes(18, 1)).bytes();
}

struct alignas(64) worker {
    packet_context ctx;
    uint64_t frames = 0;
};

constexpr int kBurst = 32;  // frames per processDataBurst in the burst runs, as a host's receive batch

void forward(worker& w, int port, const std::atomic<bool>& stop) {
    packet_context& ctx = w.ctx;
    ctx.stat = ifaceStat[port];
    size_t i = size_t(port) * (kKeyCount / kRxPorts);
    uint64_t n = 0;
    const int len = int(frame.size());
    while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64; k++) {
            unsigned char* b = ctx.bufs[4] + ZELKO_HEADROOM;
            std::memcpy(b, frame.data(), frame.size());
            zelko::put32(b, 14 + 16, dsts[i++ % kKeyCount]);
            processDataPacket(&ctx, len, port);
        }
        n += 64;
    }
    w.frames = n;
}

// The same in bursts, each frame in a receive buffer of its own.
void forwardBursts(worker& w, int port, const std::atomic<bool>& stop) {
    packet_context& ctx = w.ctx;
    burst_frame frames[kBurst];
    for (burst_frame& f : frames)
        if (allocPack(&f.hnd, &f.buf, ZELKO_BUF_SIZE, nullptr) != 0) std::abort();
    size_t i = size_t(port) * (kKeyCount / kRxPorts);
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64 / kBurst; k++) {
            for (burst_frame& f : frames) {
                if (!f.buf && allocPack(&f.hnd, &f.buf, ZELKO_BUF_SIZE, nullptr) != 0) std::abort();
                unsigned char* b = f.buf + ZELKO_HEADROOM;
                std::memcpy(b, frame.data(), frame.size());
                zelko::put32(b, 14 + 16, dsts[i++ % kKeyCount]);
                f.stat = ifaceStat[port];
                f.len = int32_t(frame.size());
                f.port = port;
            }
            processDataBurst(&ctx, frames, kBurst);
        }
        n += 64;
    }
    for (burst_frame& f : frames)
        if (f.buf) std::free(f.hnd);
    w.frames = n;
}
bool bursts = false;

// The command thread's share: withdraw and re-add a slice of the table at a
// steady rate, the same whatever the build, so that runs compare the packet
// threads under the same load of changes.
uint64_t churn(const std::atomic<bool>& stop) {
    std::vector<prefix4> slice(table.begin(), table.begin() + kChurn);
    auto dels = routeLines4(slice, true);
    auto adds = routeLines4(slice);
    uint64_t done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto pace = [&] {
        if (done % 100 == 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds(done * 1'000'000 / kChurnRate));
    };
    while (!stop.load(std::memory_order_relaxed)) {
        auto d = dels, a = adds;  // the tokeniser consumes its lines
        for (size_t k = 0; k < kChurn && !stop.load(std::memory_order_relaxed); k++, done++) {
            pace();
            doOneCommand(&commandContext(), d[k].data());
        }
        for (size_t k = 0; k < kChurn; k++, done++) {
            pace();
            doOneCommand(&commandContext(), a[k].data());
        }
    }
    return done;
}

// Frames per second of n packet threads over one run of kRunTime, the
// command thread churning throughout; also the commands it managed.
double run(std::vector<worker>& workers, int n, double& commands) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    uint64_t done = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < n; t++)
        ts.emplace_back(bursts ? forwardBursts : forward, std::ref(workers[size_t(t)]), t, std::cref(stop));
    std::thread cmd([&] { done = churn(stop); });
    std::this_thread::sleep_for(kRunTime);
    stop = true;
    for (auto& t : ts) t.join();
    cmd.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t frames = 0;
    for (int t = 0; t < n; t++) frames += workers[size_t(t)].frames;
    commands = double(done) / secs;
    return double(frames) / secs;
}

// The machine is shared: other work steals cores at random. Runs of one
// thread and of n threads alternate, and the best of each counts, so that
// the ratio compares the two at their least disturbed.
void BM_threads(benchmark::State& st) {
    const int n = int(st.range(0));
    bursts = st.range(1) != 0;
    std::vector<worker> workers{size_t(kRxPorts)};
    for (auto& w : workers) newContext(w.ctx);
    double best1 = 0, bestN = 0, commands = 0, c = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < kRounds; r++) {
            best1 = std::max(best1, run(workers, 1, c));
            double f = run(workers, n, c);
            if (f > bestN) bestN = f, commands = c;
        }
        st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    for (auto& w : workers) zt::freeContext(w.ctx);
    st.counters["frames_per_second"] = bestN;
    st.counters["commands_per_second"] = commands;
    st.counters["scaling"] = bestN / (best1 * n);
}

}  // namespace
}  // namespace zb

int main(int argc, char** argv) {
    using namespace zb;
    benchmark::Initialize(&argc, argv);
    setUp();
    // burst 0: one frame per processDataPacket; 1: bursts of kBurst frames, as the host's ports run.
    auto* b = benchmark::RegisterBenchmark("threads/forward", BM_threads);
    unsigned cores = std::thread::hardware_concurrency();
    for (int burst : {0, 1})
        for (int n : {1, 2, 4, 8})
            if (n == 1 || unsigned(n) < cores) b->Args({n, burst});  // one core stays for the command thread
    b->ArgNames({"threads", "burst"})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
