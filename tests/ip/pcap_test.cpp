// Routed frames of every kind, read back by Wireshark's dissectors: no
// malformed packet, no bad checksum, and the fields we rewrote as expected.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

// The result pairs success with all that the command wrote to its standard output. Standard error
// is not captured, which is why the tshark commands below discard it themselves.
std::pair<bool, std::string> run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {false, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The loop above has read to end of file before pclose waits for the child. Success means a
    // wait status of 0, so a nonzero exit and a death by signal both count as failure.
    return {pclose(p) == 0, out};
}

using IpPcap = IpNet;

TEST_F(IpPcap, RoutedFramesDecodeCleanly) {
    if (!run("command -v tshark >/dev/null").first) GTEST_SKIP() << "tshark missing";
    // The process id in the name keeps test processes running at the same time off each other's
    // capture.
    std::string pcap = testing::TempDir() + "ip-routed-" + std::to_string(getpid()) + ".pcap";
    std::remove(pcap.c_str());
    host().pcapPath = pcap;
    cmds({"tcpmss4in add 0 1400", "tcpmss6in add 0 1400", "labroute4 add 10.7.0.0/16 100 0.0.0.0 1 555",
          "vpnroute4 add 10.8.0.0/16 100 0.0.0.0 1 100 200", "srvroute4 add 10.9.0.0/16 200 0.0.0.0 1 2001:db8::5",
          "srvroute6 add 2001:db8:9::/48 201 :: 1 2001:db8::6", "mysrv4 add 1 2001:db8::99 2",
          "route4 add 172.16.0.0/12 200 0.0.0.0 2"});
    Bytes data(12, 0x5a);
    // The order matters: the rows expected at the end follow it one for one. The last frame is
    // addressed to the local SID set up above, so it should leave as bare IPv4.
    Bytes frames[] = {
        rx().ipv4("10.0.0.1", "10.0.1.2", 64).udp(1000, 2000).payload(data).pad(60),
        rx().ipv4("10.0.0.1", "10.0.1.2", 9).tcp({.mss = 1460}),
        rx().ipv6("2001:db8::1", "2001:db8:1::2", 64).tcp({.mss = 1460}),
        rx().ipv4("10.0.0.1", "10.7.0.1", 64).icmpEcho(1, 2),
        rx().ipv4("10.0.0.1", "10.8.0.1", 64).icmpEcho(1, 3),
        rx().ipv4("10.0.0.1", "10.9.0.1", 64).udp(1, 2).payload(data),
        rx().ipv6("2001:db8::1", "2001:db8:9::1", 64).udp(1, 2).payload(data),
        rx().ipv6({.src = "2001:db8::1", .dst = "2001:db8::99"}).ipv4("10.0.0.1", "172.16.0.1", 30).udp(3, 4),
    };
    // Each frame must leave exactly once and not towards the controller, or the rows read back
    // would no longer line up with the frames.
    for (const Bytes& f : frames) {
        auto out = inject(0, f);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_NE(out[0].port, cpuPort);
    }
    // The display filter prints only malformed frames and those with an error-level finding, so a
    // good capture prints nothing.
    auto [ok, bad] = run("tshark -r " + pcap +
                         " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                         " -Y '_ws.malformed || _ws.expert.severity >= \"Error\"' 2>/dev/null");
    // Checked apart from the output, because a tshark that failed to run would print nothing too.
    EXPECT_TRUE(ok);
    EXPECT_EQ(bad, "");
    auto [ok2, fields] = run("tshark -r " + pcap +
                             " -T fields -e ip.ttl -e ipv6.hlim -e tcp.options.mss_val -e mpls.label 2>/dev/null");
    EXPECT_TRUE(ok2);
    // Columns are separated by tabs, and a field that occurs twice in a frame is joined by a
    // comma: "100,200" is the two VPN labels, "255,63" the pushed hop limit and then the inner
    // one. In the second row a TTL of 9 became 8 and an MSS of 1460 was clamped to 1400.
    EXPECT_EQ(fields,
              "63\t\t\t\n"
              "8\t\t1400\t\n"
              "\t63\t1400\t\n"
              "63\t\t\t555\n"
              "63\t\t\t100,200\n"
              "63\t255\t\t\n"
              "\t255,63\t\t\n"
              "29\t\t\t\n");
    std::remove(pcap.c_str());
}

}  // namespace
}  // namespace zt
