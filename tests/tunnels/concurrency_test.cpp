// A packet thread sends into a tunnel and takes packets of it apart while
// the command thread replaces, retypes and deletes the tunnel. Run under
// ThreadSanitizer and AddressSanitizer: an unsynchronised field or a record
// read after it was freed shows up there; a frame torn between old and new
// state shows up here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tables/retire.h"
#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

using TunnelConcurrency = IpNet;

const std::string kPeer = "02:00:00:00:0e:0e", kOut = "02:00:00:00:0e:01";

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(TunnelConcurrency, TunnelsChangeUnderTheirFrames) {
    host().pcapPath.clear();
    cmds({"portvrf add 90 1", "myaddr4 add 192.0.2.1/32 0 1", "route4 add 10.9.0.0/16 10 0.0.0.0 1"});
    auto inner = [](const std::string& dst, int ttl) {
        return Bytes(Frame().ipv4("10.5.0.1", dst, ttl).udp(1, 2).payload(Bytes(16, 3)));
    };
    auto outer4 = [](int proto, const Bytes& body, bool toUs) {
        Frame f = toUs ? Frame().eth(kOut, kPeer, 0x0800) : Frame().eth(kPeer, kOut, 0x0800);
        return cat({f.payload({}).bytes(),
                    Frame().ipv4(Ip4{.src = toUs ? "198.51.100.1" : "192.0.2.1",
                                     .dst = toUs ? "192.0.2.1" : "198.51.100.1", .ttl = toUs ? 64 : 255, .proto = proto})
                        .payload(body)
                        .bytes()});
    };
    // Into the tunnel, and back out of it from the far end.
    const Bytes out = cat({Frame().eth(kOurMac, kRxMac, 0x0800).payload({}).bytes(), inner("10.9.0.2", 64)});
    const Bytes in = outer4(47, cat({unhex("00 00 08 00"), inner("10.0.1.2", 64)}), true);
    // The received packet as a punt (no head): port word, MACs, the packet
    // with its TTL lowered by the routing step before local delivery.
    Bytes punted = cat({Bytes{0, 0, 0, 2}, Bytes(in.begin(), in.begin() + 14)});
    {
        Bytes ip(in.begin() + 14, in.end());
        ip[8] = 63;
        ip[10] = ip[11] = 0;
        uint16_t sum = inetChecksum(Bytes(ip.begin(), ip.begin() + 20));
        ip[10] = uint8_t(sum >> 8);
        ip[11] = uint8_t(sum);
        punted.insert(punted.end(), ip.begin(), ip.end());
    }
    const std::set<std::pair<int, Bytes>> allowed = {
        {1, cat({tx1(0x0800).payload({}).bytes(), inner("10.0.1.2", 63)})},
        {2, outer4(47, cat({unhex("00 00 08 00"), inner("10.9.0.2", 63)}), false)},
        {2, outer4(4, inner("10.9.0.2", 63), false)},
        {3, punted},
    };

    std::atomic<bool> stop{false};
    std::atomic<long> frames{0}, bad{0};
    std::atomic<long> seen[4] = {};
    std::thread packets([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 200; i++) {
                punts = 10;
                zelko::FrameGuard mark;
                for (const Bytes* f : {&out, &in}) {
                    for (const Sent& s : inject(f == &in ? 2 : 0, *f)) {
                        if (!allowed.count({s.port, s.bytes})) bad++;
                        else seen[s.port]++;
                    }
                }
                frames++;
            }
            host().sent.clear();
        }
    });

    const std::string ends = " 10 90 2 192.0.2.1 198.51.100.1 " + kPeer + " 1 " + kOut;
    const std::string lines[] = {
        "gre4 add" + ends, "ipip4 add" + ends, "gre4 del" + ends, "gre4 add" + ends,
        // The same key as the GRE head: it replaces it, and GRE packets drop.
        "bridgeeoip4 add 7 00:00:00:00:00:02 192.0.2.1 198.51.100.1 10 5 1 90", "ipip4 del" + ends,
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    long ops = 0;
    for (size_t i = 0; std::chrono::steady_clock::now() < until || frames.load() <= 1000 || ops <= 1000; i++, ops++)
        cmd(lines[(i * 5) % std::size(lines)]);
    stop = true;
    packets.join();

    EXPECT_EQ(bad.load(), 0);
    // Each outcome happened: taken apart, sent in, punted while no head was there.
    for (int port : {1, 2, 3}) EXPECT_GT(seen[port].load(), 0) << port;
    EXPECT_GT(frames.load(), 1000);
    EXPECT_GT(ops, 1000);
}

}  // namespace
}  // namespace zt
