// A packet thread sends through an ESP tunnel and a MACsec port while the
// command thread keeps modifying both with the same keys. No sequence
// number or packet number may be sent twice: under one key it is a nonce.
// Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tables/retire.h"
#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

using NonceConcurrency = IpNet;

TEST_F(NonceConcurrency, NoNumberIsSentTwiceWhileTheCommandsReplaceTheRecords) {
    host().pcapPath.clear();
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    auto esp = [&](int spi) {
        return "ipsec4 add 10 90 1 192.0.2.1 198.51.100.1 02:00:00:00:0e:0e 1 02:00:00:00:0e:01 16 16 0 aes128gcm "
               "none 0 " + key + " a1a2a3a4 " + std::to_string(spi) + " " + key + " a1a2a3a4";
    };
    auto macsec = [&](int block) {
        return "macsec add 2 35045 " + std::to_string(block) + " 0 16 3 aes128gcm none " + key + " " + key +
               " 0200000002010001 0200000002010001";
    };
    cmds({"portvrf add 90 1", "route4 add 10.9.0.0/16 10 0.0.0.0 1", esp(1), macsec(1)});
    const Bytes intoTunnel = Frame().eth(kOurMac, kRxMac).ipv4("10.5.0.1", "10.9.0.2").udp(1, 2).payload(Bytes(20, 1));
    const Bytes toPort2 = Frame().eth(kOurMac, kRxMac).ipv4("10.5.0.1", "10.0.2.2").udp(1, 2).payload(Bytes(20, 1));

    std::atomic<bool> stop{false};
    std::multiset<uint32_t> espSeqs, pns;
    long other = 0;
    std::atomic<long> espFrames{0}, macsecFrames{0};
    std::thread packets([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            zelko::FrameGuard mark;
            for (const Sent& s : inject(0, intoTunnel)) {
                if (s.port == 1 && s.bytes.size() > 42 && s.bytes[23] == 50)
                    espSeqs.insert(uint32_t(s.bytes[38] << 24 | s.bytes[39] << 16 | s.bytes[40] << 8 | s.bytes[41])),
                        espFrames++;
                else other++;
            }
            for (const Sent& s : inject(0, toPort2)) {
                if (s.port == 2 && s.bytes.size() > 20 && s.bytes[12] == 0x88 && s.bytes[13] == 0xe5)
                    pns.insert(uint32_t(s.bytes[16] << 24 | s.bytes[17] << 16 | s.bytes[18] << 8 | s.bytes[19])),
                        macsecFrames++;
                else other++;
            }
        }
    });
    // At least 3000 replacements of each, and on a loaded machine until the
    // packet thread has sent enough frames between them (10 s at most).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 3000 || ((espFrames < 200 || macsecFrames < 200) && std::chrono::steady_clock::now() < deadline);
         i++) {
        cmd(esp(1 + i % 7));
        cmd(macsec(1 + i % 2));
    }
    stop = true;
    packets.join();
    zelko::reclaimAll();

    EXPECT_GE(espSeqs.size(), 200u);
    EXPECT_GE(pns.size(), 200u);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(std::set<uint32_t>(espSeqs.begin(), espSeqs.end()).size(), espSeqs.size()) << "ESP sequence reused";
    EXPECT_EQ(std::set<uint32_t>(pns.begin(), pns.end()).size(), pns.size()) << "MACsec packet number reused";
    EXPECT_EQ(espSeqs.count(0), 0u);
    EXPECT_EQ(pns.count(0), 0u);
}

}  // namespace
}  // namespace zt
