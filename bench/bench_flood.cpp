// Cost of replication: one IPv4 multicast frame through a multicast route
// whose flood list has 2, 8 or 32 members, reported per copy. The members
// are neighbours (plain copies, kind 5), labelled copies (kind 2) and BIER
// encapsulations (kind 4); every copy is built in the context's spare
// buffer and handed to the fake host, which discards it.
//
//   bench_flood [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/rig.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"

namespace zb {
namespace {

constexpr int kMembers[] = {2, 8, 32};
constexpr int kMaxMembers = 32;
constexpr int kFirstMember = 5000;  // neighbour ids of the members
const char* const kKinds[] = {"neighbour", "label", "bier"};

std::string mac(int a, int b) {
    char t[18];
    std::snprintf(t, sizeof t, "02:00:00:00:%02x:%02x", a & 0xFF, b & 0xFF);
    return t;
}

// Group 232.0.K.N, source 192.0.2.1: one route per kind and size, all
// arriving on port 0.
std::string group(int kind, int n) { return "232.0." + std::to_string(kind) + "." + std::to_string(n); }

zt::Bytes frameFor(int kind, int n) {
    return zt::Frame().eth("01:00:5e:00:00:01", "02:00:00:00:00:aa").ipv4("192.0.2.1", group(kind, n), 64)
        .udp(1000, 2000).payload(zt::Bytes(64, 1)).bytes();
}

void setUp() {
    startLibrary();
    buildNetwork();
    command("myaddr4 add 232.0.0.0/8 0.0.0.0 " + std::to_string(kVrf));
    for (int i = 0; i < kMaxMembers; i++) {
        const int port = kRxPorts + i % 8;
        command("neigh4 add " + std::to_string(kFirstMember + i) + " 100.65." + std::to_string(i) + ".2 " +
                mac(0x40 + i, 2) + " " + std::to_string(kVrf) + " " + mac(0x40 + i, 1) + " " + std::to_string(port));
    }
    for (int kind = 0; kind < 3; kind++)
        for (int n : kMembers) {
            const std::string route = std::to_string(kVrf) + " 0 " + group(kind, n) + " 192.0.2.1 0 0 ";
            for (int i = 0; i < n; i++) {
                const std::string id = std::to_string(kFirstMember + i);
                if (kind == 0) command("mneiroute4 add " + route + id);
                if (kind == 1) command("mlabroute4 add " + route + id + " " + std::to_string(100 + i));
                if (kind == 2)
                    command("mbierroute4 add " + route + id + " 200 0 1 " + std::to_string(i) + " 0 0 0 0 0 0 0 " +
                            std::to_string(1u << (i % 32)));
            }
        }
}

// Every member must get its copy.
void check(packet_context& ctx, const zt::Bytes& frame, int n) {
    zt::host().discard = false;
    size_t before = zt::host().sent.size();
    std::memcpy(ctx.bufs[4] + ZELKO_HEADROOM, frame.data(), frame.size());
    ctx.stat = ifaceStat[0];
    processDataPacket(&ctx, int(frame.size()), 0);
    zt::host().discard = true;
    if (zt::host().sent.size() != before + size_t(n))
        fail("flooding to " + std::to_string(n) + " members sent " + std::to_string(zt::host().sent.size() - before));
}

void BM_flood(benchmark::State& st, int kind, int n) {
    packet_context ctx;
    newContext(ctx);
    const zt::Bytes frame = frameFor(kind, n);
    check(ctx, frame, n);
    for (auto _ : st) {
        std::memcpy(ctx.bufs[4] + ZELKO_HEADROOM, frame.data(), frame.size());
        ctx.stat = ifaceStat[0];
        processDataPacket(&ctx, int(frame.size()), 0);
    }
    // Items are copies: the reported time is per copy.
    st.SetItemsProcessed(int64_t(st.iterations()) * n);
    st.SetLabel(std::to_string(n) + " members, " + std::to_string(frame.size()) + "-byte frame");
    zt::freeContext(ctx);
}

}  // namespace
}  // namespace zb

int main(int argc, char** argv) {
    using namespace zb;
    benchmark::Initialize(&argc, argv);
    setUp();
    for (int kind = 0; kind < 3; kind++)
        for (int n : kMembers)
            benchmark::RegisterBenchmark(
                ("flood/" + std::string(kKinds[kind]) + "/members:" + std::to_string(n)).c_str(),
                [kind, n](benchmark::State& st) { BM_flood(st, kind, n); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
