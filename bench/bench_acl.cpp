// Cost of one frame through an ingress access list of 10, 100 and 1,000
// rules whose last rule is the one that matches (goal: 1,000 rules cost at
// most 3x what 10 rules cost), and, for scale, the same lists walked rule
// by rule in seq order as search_ace does.
//
// The rules look like a border list: blocks of denied sources, denied
// services on hosts and ranges, a few TOS and port-range matches, and a
// final permit. The frame is a UDP datagram none of the deny rules covers.
//
//   bench_acl [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/rig.h"
#include "core/port.h"
#include "ip/acl.h"
#include "ip/route.h"
#include "tables/table.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"

namespace zb {
namespace {

const std::string kRxMac = "02:00:00:00:00:aa";
const std::string kOurMac = "02:00:00:00:00:01";

constexpr int kSizes[] = {10, 100, 1000};
constexpr int kNoList = 3;  // a receiving port without a list, for reference

std::string addr(int a, int b, int c, int d) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

// Rule i of a list of n: one of a few shapes, none of which covers the
// benchmark's frame; the last one permits everything.
std::string rule(int i, int n) {
    const std::string seq = std::to_string(10 * (i + 1));
    if (i == n - 1) return seq + " permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
    const int hi = (i / 250) % 250, lo = i % 250;
    switch (i % 5) {
        case 0:  // a denied source block
            return seq + " deny 0 0 " + addr(172, 16 + hi, lo, 0) + " 255.255.255.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
        case 1:  // a denied service on a host
            return seq + " deny 6 255 0.0.0.0 0.0.0.0 " + addr(10, 1 + hi, lo, 1) +
                   " 255.255.255.255 0 0 22 65535 0 0 0 0 0 0";
        case 2:  // a denied UDP service towards a range
            return seq + " deny 17 255 0.0.0.0 0.0.0.0 " + addr(10, 100 + hi, lo, 0) +
                   " 255.255.255.0 0 0 " + std::to_string(5000 + lo) + " 65535 0 0 0 0 0 0";
        case 3:  // traffic class of a source range
            return seq + " deny 0 0 " + addr(198, 18, lo, 0) + " 255.255.255.0 0.0.0.0 0.0.0.0 0 0 0 0 " +
                   std::to_string(4 * (lo % 64)) + " 252 0 0 0 0";
        default:  // a source port range of one protocol between two hosts
            return seq + " deny 17 255 " + addr(192, 168, hi, lo) + " 255.255.255.255 " + addr(10, 0, 0, 1) +
                   " 255.255.255.255 " + std::to_string(1024 * (lo % 32)) + " 64512 0 0 0 0 0 0 0 0";
    }
}

zt::Bytes frame;

void setUp() {
    startLibrary();
    buildNetwork();
    command("route4 add 10.0.0.0/8 " + std::to_string(kFirstNeigh) + " 0.0.0.0 1");
    for (int p = 0; p < 3; p++)
        for (int i = 0; i < kSizes[p]; i++) command("inacl4 add " + std::to_string(p) + " " + rule(i, kSizes[p]));
    // As the command thread does once no line is waiting.
    zelko::aclSettle();
    frame = zt::Frame().eth(kOurMac, kRxMac).ipv4("192.0.2.1", "10.0.1.2", 64).udp(1000, 2000)
                .payload(zt::Bytes(18, 1)).bytes();
}

port2vrf_entry* portEntry(int p) {
    port2vrf_entry k{};
    k.port = p;
    return static_cast<port2vrf_entry*>(hasht_find(&port2vrf_table, &k));
}

// The frame must leave, counted on the last rule.
void check(packet_context& ctx, int port, int rules) {
    const int32_t last = 10 * rules;
    auto* lastRule = static_cast<const acl4_rule*>(zelko::lookupIn(portEntry(port)->inacl4, &last));
    const int64_t pack0 = lastRule ? lastRule->pack : 0;
    zt::host().discard = false;
    size_t before = zt::host().sent.size();
    std::memcpy(ctx.bufs[4] + ZELKO_HEADROOM, frame.data(), frame.size());
    ctx.stat = ifaceStat[port];
    processDataPacket(&ctx, int(frame.size()), port);
    zt::host().discard = true;
    if (zt::host().sent.size() != before + 1 || zt::host().sent.back().port < kRxPorts)
        fail("the frame did not pass the list of " + std::to_string(rules));
    if (rules == 0) return;
    const int64_t pack = lastRule->pack;
    if (pack != pack0 + 1) fail("the last rule of " + std::to_string(rules) + " counted " + std::to_string(pack));
}

void BM_ingress(benchmark::State& st, int p) {
    const int rules = p == kNoList ? 0 : kSizes[p];
    packet_context ctx;
    newContext(ctx);
    check(ctx, p, rules);
    for (auto _ : st) {
        std::memcpy(ctx.bufs[4] + ZELKO_HEADROOM, frame.data(), frame.size());
        ctx.stat = ifaceStat[p];
        punts = 10;
        processDataPacket(&ctx, int(frame.size()), p);
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
    st.SetLabel(std::to_string(rules) + " rules");
    zt::freeContext(ctx);
}

// The same lists, walked rule by rule.
void BM_linear(benchmark::State& st, int p) {
    acl4_rule key{};
    key.srcAddr = 0xc0000201;
    key.trgAddr = 0x0a000102;
    key.proto = 17;
    key.srcPort = 1000;
    key.trgPort = 2000;
    sorted_table& t = portEntry(p)->inacl4;
    for (auto _ : st) {
        void* r = search_ace(&t, &key, acl4_matcher, 46);
        benchmark::DoNotOptimize(r);
        if (!r) fail("no match in the walk");
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
    st.SetLabel(std::to_string(kSizes[p]) + " rules");
}

}  // namespace
}  // namespace zb

int main(int argc, char** argv) {
    using namespace zb;
    benchmark::Initialize(&argc, argv);
    setUp();
    benchmark::RegisterBenchmark("acl/ingress/rules:0", [](benchmark::State& st) { BM_ingress(st, kNoList); });
    for (int p = 0; p < 3; p++) {
        benchmark::RegisterBenchmark(("acl/ingress/rules:" + std::to_string(kSizes[p])).c_str(),
                                     [p](benchmark::State& st) { BM_ingress(st, p); });
        benchmark::RegisterBenchmark(("acl/linear/rules:" + std::to_string(kSizes[p])).c_str(),
                                     [p](benchmark::State& st) { BM_linear(st, p); });
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
