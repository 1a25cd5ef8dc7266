// Forwarding cost of one frame through processDataPacket on one core, with
// the full IPv4 table (1,000,000 routes) and 200,000 IPv6 routes loaded.
//
// Each frame is "received" by copying its headers into the frame buffer (as
// a NIC would) with the destination taken from the pre-generated key array,
// so successive frames take different routes and the tree misses the caches
// as it does under real traffic. The fake host's sendPack returns at once.
//
//   bench_forward [benchmark flags]         ns per frame, frames per second
//   bench_forward --callgrind FRAMES   runs FRAMES frames of every case with
//       callgrind's instrumentation on only around the loops; run it under
//       valgrind --tool=callgrind --instr-atstart=no --toggle-collect=processDataPacket
//   bench_forward --callgrind-burst FRAMES   the same in bursts through
//       processDataBurst; run it with --toggle-collect=processDataBurst
//
// The burst cases receive kBurst frames into buffers of their own, as a
// host's recvmmsg does, and hand them to processDataBurst at once; their
// figures are per frame, beside the single-frame ones.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/rig.h"
#include "core/util.h"
#include "tables/counters.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"

namespace zb {
namespace {

enum class dst { fixed, keys4, keys6 };

struct scenario {
    const char* name;
    int port;       // receiving port
    dst source;     // where destinations come from
    int dstOff;     // destination address offset in the frame
    int ttlOff;     // TTL / hop limit offset
    int outLo, outHi;  // the frame must leave on a port in [outLo, outHi]
    zt::Bytes frame;
};

const std::string kRxMac = "02:00:00:00:00:aa";
const std::string kOurMac = "02:00:00:00:00:01";

std::vector<scenario> scenarios;
std::vector<uint32_t> dst4;
std::vector<key6> dst6;

zt::Bytes udp4(zt::Frame f, const std::string& to) {
    return f.ipv4("192.0.2.1", to, 64).udp(1000, 2000).payload(zt::Bytes(18, 1)).bytes();
}

void setUp() {
    startLibrary();
    buildNetwork();
    std::vector<prefix4> f4 = fib4();
    std::vector<prefix6> f6 = fib6();
    auto l4 = routeLines4(f4);
    runAll(l4);
    auto l6 = routeLines6(f6);
    runAll(l6);
    dst4 = keys4(f4, kKeyCount, spread::covered);
    dst6 = keys6(f6, kKeyCount, spread::covered);

    // A VLAN subinterface in (port 1, VLAN 100) and out (port 9, VLAN 200).
    command("portvlan add 200 1 100");
    command("portvrf add 200 1");
    command("portvlan add 201 9 200");
    command("portvrf add 201 1");  // a routed egress port has a port entry
    command("neigh4 add 300 198.18.0.2 02:00:00:00:03:02 1 02:00:00:00:03:01 201");
    command("route4 add 198.18.1.1/32 300 0.0.0.0 1");
    // A bundle of ports 10 and 11.
    for (int slot = 0; slot < 16; slot++) command("portbundle add 20 " + std::to_string(slot) + " " + (slot % 2 ? "11" : "10"));
    command("portvrf add 20 1");
    command("neigh4 add 301 198.18.0.3 02:00:00:00:03:03 1 02:00:00:00:03:01 20");
    command("route4 add 198.18.2.1/32 301 0.0.0.0 1");
    // A label push towards the first neighbour (port 8).
    command("labroute4 add 198.18.3.1/32 " + std::to_string(kFirstNeigh) + " 0.0.0.0 1 555");
    // Label switching on port 2: a swap towards the first neighbour, and a
    // pop into VRF 1 whose packet takes the full table.
    command("mplspack add 2 1");
    command("label4 add 700 " + std::to_string(kFirstNeigh) + " 0 701");
    command("mylabel4 add 702 1");
    // Bridging on port 3: two known addresses, the destination behind port 9.
    command("portbridge add 3 5");
    command("bridgemac add 5 " + kRxMac + " 3");
    command("bridgemac add 5 02:00:00:00:05:09 9");
    // Tunnels: GRE towards port 8, and GRE and VXLAN packets from the far ends.
    command("gre4 add 310 92 8 198.18.9.1 198.18.9.2 02:00:00:00:09:02 1 02:00:00:00:09:01");
    command("route4 add 198.18.4.1/32 310 0.0.0.0 1");
    command("myaddr4 add 198.18.9.1/32 0 1");
    command("portvrf add 92 1");
    command("portbridge add 93 7");
    command("bridgemac add 7 02:00:00:00:0b:0b 8");
    command("bridgevxlan4 add 7 02:00:00:00:0c:0c 198.18.9.1 198.18.9.3 310 42 1 93 4789 4789");
    zt::Bytes inner = udp4(zt::Frame(), "198.18.1.1");
    zt::Bytes greIn = zt::unhex("00 00 08 00");
    greIn.insert(greIn.end(), inner.begin(), inner.end());
    zt::Bytes vxlanIn = zt::unhex("08 00 00 00 00 00 2a 00");
    zt::Bytes bridged = udp4(zt::Frame().eth("02:00:00:00:0b:0b", "02:00:00:00:0c:0c"), "10.7.0.2");
    vxlanIn.insert(vxlanIn.end(), bridged.begin(), bridged.end());

    const int ip4 = 14, ip6 = 14;
    scenarios = {
        {"ipv4_full", 0, dst::keys4, ip4 + 16, ip4 + 8, kRxPorts, kRxPorts + 7,
         udp4(zt::Frame().eth(kOurMac, kRxMac), "10.0.0.1")},
        {"ipv6_200k", 0, dst::keys6, ip6 + 24, ip6 + 7, kRxPorts, kRxPorts + 7,
         zt::Frame().eth(kOurMac, kRxMac).ipv6("2001:db8::1", "2001:db8::2", 64).udp(1000, 2000)
             .payload(zt::Bytes(18, 1)).bytes()},
        {"vlan", 1, dst::fixed, ip4 + 4 + 16, ip4 + 4 + 8, 9, 9,
         udp4(zt::Frame().eth(kOurMac, kRxMac).vlan(100), "198.18.1.1")},
        {"bundle", 0, dst::fixed, ip4 + 16, ip4 + 8, 10, 11, udp4(zt::Frame().eth(kOurMac, kRxMac), "198.18.2.1")},
        {"label_push", 0, dst::fixed, ip4 + 16, ip4 + 8, kRxPorts, kRxPorts,
         udp4(zt::Frame().eth(kOurMac, kRxMac), "198.18.3.1")},
        {"label_swap", 2, dst::fixed, 0, 0, kRxPorts, kRxPorts,
         udp4(zt::Frame().eth(kOurMac, kRxMac).mpls(700), "198.18.3.1")},
        {"label_pop_full", 2, dst::keys4, 4 + ip4 + 16, 4 + ip4 + 8, kRxPorts, kRxPorts + 7,
         udp4(zt::Frame().eth(kOurMac, kRxMac).mpls(702), "10.0.0.1")},
        {"bridge", 3, dst::fixed, 0, 0, 9, 9, udp4(zt::Frame().eth("02:00:00:00:05:09", kRxMac), "198.18.3.1")},
        {"gre_encap", 0, dst::fixed, ip4 + 16, ip4 + 8, kRxPorts, kRxPorts,
         udp4(zt::Frame().eth(kOurMac, kRxMac), "198.18.4.1")},
        {"gre_decap", 0, dst::fixed, 0, 0, 9, 9,
         zt::Frame().eth(kOurMac, kRxMac).ipv4(zt::Ip4{.src = "198.18.9.2", .dst = "198.18.9.1", .proto = 47})
             .payload(greIn).bytes()},
        {"vxlan_decap", 0, dst::fixed, 0, 0, kRxPorts, kRxPorts,
         zt::Frame().eth(kOurMac, kRxMac).ipv4("198.18.9.3", "198.18.9.1", 64).udp(4789, 4789)
             .payload(vxlanIn).bytes()},
    };
}

// Receives frame i of a scenario into the context's frame buffer.
inline int receive(packet_context& ctx, const scenario& s, size_t i) {
    unsigned char* b = ctx.bufs[4] + ZELKO_HEADROOM;
    std::memcpy(b, s.frame.data(), s.frame.size());
    switch (s.source) {
        case dst::fixed:
            break;
        case dst::keys4:
            zelko::put32(b, s.dstOff, dst4[i % kKeyCount]);
            break;
        case dst::keys6:
            for (int w = 0; w < 4; w++) zelko::put32(b, s.dstOff + 4 * w, dst6[i % kKeyCount][size_t(w)]);
            break;
    }
    ctx.stat = ifaceStat[s.port];
    return int(s.frame.size());
}

// One frame with the host recording: it must leave where the scenario says.
void check(packet_context& ctx, const scenario& s) {
    zt::host().discard = false;
    size_t before = zt::host().sent.size();
    int len = receive(ctx, s, 0);
    processDataPacket(&ctx, len, s.port);
    zt::host().discard = true;
    if (zt::host().sent.size() != before + 1)
        fail(std::string(s.name) + ": the frame did not leave (" + std::to_string(zt::host().sent.size() - before) +
             " sent, drops " + std::to_string(ifaceStat[s.port]->drop.pack) + ", punts left " + std::to_string(punts) + ")");
    int p = zt::host().sent.back().port;
    if (p < s.outLo || p > s.outHi) fail(std::string(s.name) + ": the frame left on port " + std::to_string(p));
    if (!ctx.bufs[4]) fail("the frame buffer went");
}

void BM_forward(benchmark::State& st, const scenario* s) {
    packet_context ctx;
    newContext(ctx);
    check(ctx, *s);
    int64_t drops = ifaceStat[s->port]->drop.pack;
    size_t i = 0;
    for (auto _ : st) {
        int len = receive(ctx, *s, i++);
        processDataPacket(&ctx, len, s->port);
    }
    if (ifaceStat[s->port]->drop.pack != drops) fail(std::string(s->name) + ": frames dropped");
    st.SetItemsProcessed(int64_t(st.iterations()));
    zt::freeContext(ctx);
}

constexpr int kBurst = 32;  // frames per burst in the burst cases

// A burst's frame buffers, each from the host as a receive buffer would be.
struct burst_rig {
    std::vector<burst_frame> frames;
    explicit burst_rig(int n) : frames(size_t(n)) {
        for (burst_frame& b : frames)
            if (allocPack(&b.hnd, &b.buf, ZELKO_BUF_SIZE, nullptr) != 0) fail("no burst buffer");
    }
    ~burst_rig() {
        for (burst_frame& b : frames) std::free(b.hnd);
    }
};

// Receives frames i, i + 1, ... of a scenario into the burst's buffers.
inline void receiveBurst(burst_rig& r, const scenario& s, size_t i) {
    for (burst_frame& b : r.frames) {
        unsigned char* f = b.buf + ZELKO_HEADROOM;
        std::memcpy(f, s.frame.data(), s.frame.size());
        switch (s.source) {
            case dst::fixed:
                break;
            case dst::keys4:
                zelko::put32(f, s.dstOff, dst4[i % kKeyCount]);
                break;
            case dst::keys6:
                for (int w = 0; w < 4; w++) zelko::put32(f, s.dstOff + 4 * w, dst6[i % kKeyCount][size_t(w)]);
                break;
        }
        b.stat = ifaceStat[s.port];
        b.len = int32_t(s.frame.size());
        b.port = s.port;
        i++;
    }
}

void BM_burst(benchmark::State& st, const scenario* s, int n) {
    packet_context ctx;
    newContext(ctx);
    check(ctx, *s);
    burst_rig rig(n);
    int64_t drops = ifaceStat[s->port]->drop.pack;
    size_t i = 0;
    for (auto _ : st) {
        receiveBurst(rig, *s, i);
        i += size_t(n);
        processDataBurst(&ctx, rig.frames.data(), n);
    }
    if (ifaceStat[s->port]->drop.pack != drops) fail(std::string(s->name) + ": frames dropped in bursts");
    st.SetItemsProcessed(int64_t(st.iterations()) * n);
    zt::freeContext(ctx);
}

// The same in bursts of kBurst frames: processDataBurst instrumented, its
// warm-up included, one dump per case named burst_<case>.
int callgrindBurst(long frames) {
    for (const scenario& s : scenarios) {
        packet_context ctx;
        newContext(ctx);
        check(ctx, s);
        burst_rig rig(kBurst);
        for (long i = 0; i < 1000; i += kBurst) {
            receiveBurst(rig, s, size_t(i));
            processDataBurst(&ctx, rig.frames.data(), kBurst);
        }
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (long i = 0; i < frames; i += kBurst) {
            receiveBurst(rig, s, size_t(i));
            processDataBurst(&ctx, rig.frames.data(), kBurst);
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        // The name must outlive the request, which reads it later.
        const std::string name = std::string("burst_") + s.name;
        CALLGRIND_DUMP_STATS_AT(name.c_str());
        std::printf("%s %ld frames\n", name.c_str(), frames);
        zt::freeContext(ctx);
    }
    return 0;
}

// While one of these lives, a second thread has counted and stays parked,
// so the measuring thread counts into its own counter area (one line per
// record, a miss of its own on a full table) as each of several packet
// threads does.
class second_counter {
public:
    second_counter() {
        t_ = std::thread([this] {
            zelko::claimArea();
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [this] { return done_; });
        });
        if (!zelko::myArea) zelko::claimArea();  // this thread counts too
        while (zelko::countingThreads.load() < 2) std::this_thread::yield();
    }
    ~second_counter() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_one();
        t_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

void BM_forwardAreas(benchmark::State& st, const scenario* s) {
    second_counter other;
    BM_forward(st, s);
}

void BM_burstAreas(benchmark::State& st, const scenario* s, int n) {
    second_counter other;
    BM_burst(st, s, n);
}

// Each case in turn, its loop alone instrumented, one callgrind dump per case.
int callgrind(long frames) {
    for (const scenario& s : scenarios) {
        packet_context ctx;
        newContext(ctx);
        check(ctx, s);
        for (long i = 0; i < 1000; i++) processDataPacket(&ctx, receive(ctx, s, size_t(i)), s.port);  // warm
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (long i = 0; i < frames; i++) processDataPacket(&ctx, receive(ctx, s, size_t(i)), s.port);
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT(s.name);
        std::printf("%s %ld frames\n", s.name, frames);
        zt::freeContext(ctx);
    }
    return 0;
}

}  // namespace
}  // namespace zb

int main(int argc, char** argv) {
    using namespace zb;
    if (argc == 3 && std::string(argv[1]) == "--callgrind") {
        setUp();
        return callgrind(std::atol(argv[2]));
    }
    if (argc == 3 && std::string(argv[1]) == "--callgrind-burst") {
        setUp();
        return callgrindBurst(std::atol(argv[2]));
    }
    benchmark::Initialize(&argc, argv);
    setUp();
    for (const scenario& s : scenarios)
        benchmark::RegisterBenchmark((std::string("forward/") + s.name).c_str(), BM_forward, &s);
    for (const scenario& s : scenarios)
        benchmark::RegisterBenchmark((std::string("burst/") + s.name).c_str(), BM_burst, &s, kBurst);
    // The cases with misses again, counting as one of several threads.
    for (const scenario& s : scenarios) {
        if (s.source == dst::fixed) continue;
        benchmark::RegisterBenchmark((std::string("forward_areas/") + s.name).c_str(), BM_forwardAreas, &s);
        benchmark::RegisterBenchmark((std::string("burst_areas/") + s.name).c_str(), BM_burstAreas, &s, kBurst);
    }
    // How the gain grows with the burst, where the misses are.
    for (const scenario& s : scenarios) {
        if (s.source == dst::fixed) continue;
        for (int n : {1, 4, 8, 16, 64})
            benchmark::RegisterBenchmark((std::string("burst_size/") + s.name + "/frames:" + std::to_string(n)).c_str(),
                                         BM_burst, &s, n);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
