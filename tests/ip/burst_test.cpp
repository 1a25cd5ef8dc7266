// processDataBurst against processDataPacket: a mix of routed, bridged,
// punted, dropped and truncated frames must leave exactly as they leave one
// at a time (same frames, same order, same ports) and leave every counter,
// drop reason and budget as the single entry does. Then bursts while the
// command thread changes the routes they take, on two packet threads at
// once (ThreadSanitizer and AddressSanitizer runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "control/stats.h"
#include "core/drops.h"
#include "tables/retire.h"
#include "tests/core/pipeline_fixture.h"
#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

struct In {
    int port;
    Bytes frame;
};

// Everything a run leaves behind that another program can see.
struct Outcome {
    std::vector<Sent> sent;
    std::string report;  // the counter export's long report: every port, VRF, route, neighbour, VLAN, bridge
    std::string drops;   // drop counters by port and reason
    int32_t punts;
};

constexpr int kPorts = 8;
constexpr int kCpu = 7;

class Burst : public IpNet {
protected:
    void SetUp() override {
        IpNet::SetUp();
        host().pcapPath.clear();
        configure();
    }

    // Ports 0-2 route in VRF 1 (neighbours 100/101 behind port 1, 200/201
    // behind port 2), subinterface 10 is VLAN 100 on port 0, ports 4 and 5
    // bridge in bridge 5, port 6 has no entry, port 7 is the CPU port.
    void configure() {
        dataPorts = kPorts;
        cpuPort = kCpu;
        for (int p = 4; p < kPorts; p++) {
            char name[16];
            std::snprintf(name, sizeof name, "port%d", p);
            initIface(p, name);
        }
        cmds({"route4 add 10.5.0.0/16 100 0.0.0.0 1", "route4 add 10.6.0.0/16 200 0.0.0.0 1",
              "labroute4 add 10.7.0.0/16 100 0.0.0.0 1 77", "droproute4 add 10.8.0.0/16 1",
              "myaddr4 add 10.0.0.254/32 0 1", "route6 add 2001:db8:5::/48 101 :: 1",
              "vpnroute6 add 2001:db8:6::/48 201 :: 1 80 90", "sampler4 add 1 3", "portvlan add 10 0 100",
              "portvrf add 10 1", "portbridge add 4 5", "portbridge add 5 5", "bridgemac add 5 02:00:00:00:05:05 5",
              "bridgemac add 5 02:00:00:00:04:04 4", "mplspack add 0 1", "mylabel4 add 702 1", "mylabel6 add 703 1"});
    }

    // The mix, repeated with the order shuffled so that bursts see every
    // neighbour of every kind, the sampler's every third frame and the punt
    // budget running out.
    static std::vector<In> mix() {
        auto v4 = [](const std::string& dst, int ttl = 64) {
            return Bytes(rx().ipv4("10.0.0.1", dst, ttl).udp(1000, 2000).payload(Bytes(18, 1)));
        };
        auto v6 = [](const std::string& dst) {
            return Bytes(rx().ipv6("2001:db8::1", dst, 64).udp(1000, 2000).payload(Bytes(18, 1)));
        };
        Bytes tagged = Frame().eth(kOurMac, kRxMac).vlan(100).ipv4("10.0.0.1", "10.6.3.3", 64).udp(1, 2).payload(Bytes(20, 2));
        Bytes unknownTag = Frame().eth(kOurMac, kRxMac).vlan(200).ipv4("10.0.0.1", "10.6.3.3", 64).udp(1, 2).payload(Bytes(20, 2));
        Bytes bridged = Frame().eth("02:00:00:00:05:05", "02:00:00:00:04:04").ipv4("10.1.1.1", "10.2.2.2", 64).udp(1, 2).payload(Bytes(20, 3));
        Bytes padded = Frame().eth(kOurMac, kRxMac).ipv4("10.0.0.1", "10.5.9.9", 64).payload(Bytes(8, 4)).pad(60);
        Bytes packetOut = cat(be32(1), Frame().eth(kN1Dmac, kN1Smac).ipv4("10.9.9.9", "10.5.1.1", 64).udp(1, 2).payload(Bytes(10, 5)));
        Bytes routed = v4("10.5.1.1");
        Bytes cut4(routed.begin(), routed.begin() + 14 + 12);  // IPv4 header cut short
        Bytes v6routed = v6("2001:db8:5::1");
        Bytes cut6(v6routed.begin(), v6routed.begin() + 14 + 30);
        Bytes cutTag(tagged.begin(), tagged.begin() + 16);  // the tag without the inner ethertype
        Bytes longer4 = routed;
        longer4[14 + 2] = 0x05;  // total length beyond the frame
        auto labelled = [](Frame f) { return Bytes(f.udp(1000, 2000).payload(Bytes(18, 6))); };
        Bytes vpn4 = labelled(rx().mpls(702).ipv4("10.0.0.1", "10.6.7.7", 64));
        Bytes vpn6 = labelled(rx().mpls(703).ipv6("2001:db8::1", "2001:db8:5::9", 64));
        Bytes stacked = labelled(rx().mpls(702).mpls(702).ipv4("10.0.0.1", "10.5.7.7", 64));
        Bytes wrongFamily = labelled(rx().mpls(703).ipv4("10.0.0.1", "10.5.7.7", 64));
        Bytes unknownLabel = labelled(rx().mpls(999).ipv4("10.0.0.1", "10.5.7.7", 64));
        Bytes cutVpn(vpn4.begin(), vpn4.begin() + 14 + 4 + 10);
        const std::vector<In> once = {
            {0, vpn4},
            {0, vpn6},
            {0, stacked},
            {0, wrongFamily},
            {0, unknownLabel},
            {0, cutVpn},
            {1, vpn4},  // a port without mplspack
            {0, routed},
            {0, v4("10.6.1.1")},
            {1, v4("10.7.1.1")},
            {0, v4("10.8.1.1")},
            {0, v4("10.99.1.1")},  // no route: punted within the budget
            {0, v4("10.5.1.2", 2)},  // TTL 2: punted within the budget
            {2, v4("10.0.0.254")},  // our address: punted
            {0, v6routed},
            {0, v6("2001:db8:6::7")},
            {0, v6("2001:db8:99::1")},
            {0, tagged},
            {0, unknownTag},
            {4, bridged},
            {0, arpFrame()},
            {6, v4("10.5.1.1")},  // no port entry
            {0, typedFrame(0x9999)},  // unknown ethertype: the budget
            {0, typedFrame(0x9999)},
            {kCpu, packetOut},
            {0, padded},
            {0, cut4},
            {0, cut6},
            {0, cutTag},
            {0, longer4},
            {0, Bytes(routed.begin(), routed.begin() + 13)},  // not even a MAC header
            {0, {}},
            {1, v4("10.6.200.1")},
        };
        std::vector<In> all;
        uint32_t seed = 7;
        for (int round = 0; round < 6; round++) {
            std::vector<In> r = once;
            for (size_t i = r.size(); i > 1; i--) {
                seed = seed * 1103515245u + 12345u;
                std::swap(r[i - 1], r[(seed >> 8) % i]);
            }
            all.insert(all.end(), r.begin(), r.end());
        }
        return all;
    }

    Outcome snapshot() {
        Outcome o;
        o.sent = host().sent;
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        zelko::statLong(out);
        std::fclose(out);
        o.report.assign(buf, len);
        std::free(buf);
        for (int p = 0; p < kPorts; p++)
            for (int r = 0; r < zelko::kReasons; r++) {
                zelko::drop_count c = zelko::dropCount(p, zelko::reason(r));
                if (c.pack) o.drops += std::to_string(p) + "/" + std::to_string(r) + ": " + std::to_string(c.pack) + " " + std::to_string(c.byte) + "\n";
            }
        o.punts = punts;
        return o;
    }

    Outcome single(const std::vector<In>& frames) {
        for (const In& in : frames) inject(in.port, in.frame);
        return snapshot();
    }

    // The frames in bursts of n, each in a buffer of its own filled with
    // 0xa5 around the frame, as inject does.
    Outcome bursts(const std::vector<In>& frames, size_t n) {
        host().allocFill = 0xa5;
        for (size_t first = 0; first < frames.size(); first += n) {
            std::vector<burst_frame> b(std::min(n, frames.size() - first));
            for (size_t i = 0; i < b.size(); i++) {
                const In& in = frames[first + i];
                EXPECT_EQ(allocPack(&b[i].hnd, &b[i].buf, ZELKO_BUF_SIZE, pkt.scar), 0);
                if (!in.frame.empty()) std::memcpy(b[i].buf + ZELKO_HEADROOM, in.frame.data(), in.frame.size());
                b[i].stat = ifaceStat[in.port];
                b[i].len = int32_t(in.frame.size());
                b[i].port = in.port;
            }
            unsigned char* own = pkt.bufs[4];
            processDataBurst(&pkt, b.data(), int(b.size()));
            EXPECT_EQ(pkt.bufs[4], own);
            for (burst_frame& f : b) {
                EXPECT_EQ(f.buf == nullptr, f.hnd == nullptr);
                std::free(f.hnd);
            }
        }
        return snapshot();
    }

    // The library and host as SetUp left them, with nothing counted.
    void restart() {
        freeContext(pkt);
        freeContext(cmdc);
        IpNet::SetUp();
        host().pcapPath.clear();
        configure();
    }

    static void expectSame(const Outcome& a, const Outcome& b) {
        ASSERT_EQ(a.sent.size(), b.sent.size());
        for (size_t i = 0; i < a.sent.size(); i++) {
            EXPECT_EQ(a.sent[i].port, b.sent[i].port) << "frame " << i;
            EXPECT_EQ(hex(a.sent[i].bytes), hex(b.sent[i].bytes)) << "frame " << i;
        }
        EXPECT_EQ(a.report, b.report);
        EXPECT_EQ(a.drops, b.drops);
        EXPECT_EQ(a.punts, b.punts);
    }
};

TEST_F(Burst, LeavesExactlyWhatSingleFramesLeave) {
    const std::vector<In> frames = mix();
    ASSERT_GT(frames.size(), 128u);  // more than one warm-up round of the largest bursts
    const Outcome one = single(frames);
    // The mix reaches every exit: routed, labelled, bridged, punted, sampled,
    // dropped for several reasons.
    std::set<int> ports;
    for (const Sent& s : one.sent) ports.insert(s.port);
    EXPECT_EQ(ports, (std::set<int>{1, 2, 5, kCpu}));
    EXPECT_GE(std::count(one.drops.begin(), one.drops.end(), '\n'), 5);
    EXPECT_LT(one.punts, 0);  // the budget ran out on the way
    // VPN labels routed their packets (the stacked one pops twice).
    EXPECT_NE(one.report.find("mpls_cnt 702 24 "), std::string::npos) << one.report;
    EXPECT_NE(one.report.find("mpls_cnt 703 12 "), std::string::npos) << one.report;

    for (size_t n : {size_t(1), size_t(7), size_t(64), frames.size()}) {
        SCOPED_TRACE("bursts of " + std::to_string(n));
        restart();
        expectSame(one, bursts(frames, n));
    }
}

// A host that takes buffers in sendPack gets null back for exactly the
// frames that left; the rest are still its own, and the context refills the
// spares the sampled copies took.
TEST_F(Burst, ReportsTheBuffersTheHostTook) {
    host().takeBuffers = true;
    std::vector<In> frames;
    for (int i = 0; i < 12; i++)
        frames.push_back({0, rx().ipv4("10.0.0.1", i % 2 ? "10.5.1.1" : "10.99.0.1", 64).udp(1, 2).payload(Bytes(20, 1))});
    std::vector<burst_frame> b(frames.size());
    for (size_t i = 0; i < b.size(); i++) {
        ASSERT_EQ(allocPack(&b[i].hnd, &b[i].buf, ZELKO_BUF_SIZE, pkt.scar), 0);
        std::memcpy(b[i].buf + ZELKO_HEADROOM, frames[i].frame.data(), frames[i].frame.size());
        b[i].stat = ifaceStat[0];
        b[i].len = int32_t(frames[i].frame.size());
        b[i].port = 0;
    }
    punts = 2;  // three punts pass, the rest of the unrouted frames drop
    processDataBurst(&pkt, b.data(), int(b.size()));
    int kept = 0;
    for (size_t i = 0; i < b.size(); i++) {
        bool left = false;
        if (i % 2) left = true;               // routed
        else if (i / 2 < 3) left = true;      // punted while the budget lasted
        EXPECT_EQ(b[i].buf == nullptr, left) << "frame " << i;
        if (b[i].buf) kept++;
        std::free(b[i].hnd);
    }
    EXPECT_EQ(kept, 3);
    // Six routed, three punted and a sampled copy of every third frame, each
    // copy in a spare the host took and the context got back.
    EXPECT_EQ(host().sent.size(), 13u);
    for (int k = 0; k < 4; k++) EXPECT_NE(pkt.bufs[k], nullptr);
}

// Bursts on two packet threads while the command thread replaces, removes
// and re-adds the routes and neighbours they take: every frame leaves as
// the old or the new state sends it, never torn, never from freed memory.
TEST_F(Burst, RoutesChangingUnderBurstsOnTwoThreads) {
    auto udp = [](Frame f, const std::string& dst, int ttl) {
        return Bytes(f.ipv4("10.0.0.1", dst, ttl).udp(1, 2).payload(Bytes(20, 7)));
    };
    cmds({"sampler4 del 1"});
    const std::vector<std::string> dsts = {"10.5.1.1", "10.5.2.2", "10.6.1.1", "10.7.3.3"};
    std::set<std::pair<int, Bytes>> allowed;
    for (const std::string& d : dsts) {
        Bytes routed = udp(rx(), d, 63);
        allowed.insert({1, udp(tx1(), d, 63)});
        allowed.insert({2, udp(tx2(), d, 63)});
        allowed.insert({1, udp(tx1().mpls(77, 63), d, 63)});
        // Punted, as the receiving port, while no route covers it.
        allowed.insert({kCpu, cat(be32(0), routed)});
        allowed.insert({kCpu, cat(be32(2), routed)});
    }
    static std::mutex lock;
    static std::set<std::pair<int, Bytes>>* ok;
    static std::atomic<long> bad;
    ok = &allowed;
    bad = 0;
    host().sendHook = [](int port, const unsigned char* frame, int len) {
        std::lock_guard<std::mutex> g(lock);
        if (!ok->count({port, Bytes(frame, frame + len)})) bad++;
    };

    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    auto packets = [&](int thread) {
        packet_context ctx{};
        ASSERT_EQ(initContext(&ctx), 0);
        std::vector<burst_frame> b(16);
        for (burst_frame& f : b) ASSERT_EQ(allocPack(&f.hnd, &f.buf, ZELKO_BUF_SIZE, ctx.scar), 0);
        for (long round = 0; !stop.load(std::memory_order_relaxed); round++) {
            zelko::wr(punts, 1000);
            for (size_t i = 0; i < b.size(); i++) {
                Bytes in = udp(rx(), dsts[(size_t(round) + i + size_t(thread)) % dsts.size()], 64);
                std::memcpy(b[i].buf + ZELKO_HEADROOM, in.data(), in.size());
                b[i].stat = ifaceStat[thread];
                b[i].len = int32_t(in.size());
                b[i].port = thread;
            }
            processDataBurst(&ctx, b.data(), int(b.size()));
            for (const burst_frame& f : b) ASSERT_NE(f.buf, nullptr);  // this host keeps its buffers
            frames += long(b.size());
        }
        for (burst_frame& f : b) std::free(f.hnd);
        freeContext(ctx);
    };
    std::thread t0(packets, 0), t1(packets, 2);

    const std::string lines[] = {
        "route4 add 10.5.0.0/16 200 0.0.0.0 1", "route4 add 10.5.0.0/16 100 0.0.0.0 1",
        "labroute4 add 10.6.0.0/16 100 0.0.0.0 1 77", "route4 del 10.5.0.0/16 0 0.0.0.0 1",
        "route4 add 10.6.0.0/16 200 0.0.0.0 1", "route4 add 10.7.3.3/32 200 0.0.0.0 1",
        "route4 del 10.7.3.3/32 0 0.0.0.0 1", "neigh4 add 100 10.0.1.2 " + kN1Dmac + " 1 " + kN1Smac + " 1",
        "route4 add 10.5.2.0/24 100 0.0.0.0 1", "route4 del 10.5.2.0/24 0 0.0.0.0 1",
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    long ops = 0;
    for (size_t i = 0; std::chrono::steady_clock::now() < until || frames.load() <= 2000 || ops <= 1000; i++, ops++)
        cmd(lines[(i * 7) % std::size(lines)]);
    stop = true;
    t0.join();
    t1.join();
    host().sendHook = nullptr;

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(frames.load(), 2000);
}

}  // namespace
}  // namespace zt
