// The test fixture itself: the frame builder against scapy, and the fake
// host's pcap recording against tshark. Every later test relies on both.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixture/frame.h"

namespace {

using zt::Bytes;
using zt::Frame;

// Output of a shell command, and whether it exited with 0.
std::pair<bool, std::string> run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // Without a pipe there is nothing to read or close, and the caller sees a failed command with
    // empty output.
    if (!p) return {false, out};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the wait status, which is 0 only if the command exited normally with 0.
    return {pclose(p) == 0, out};
}

// The process id keeps test processes that run at the same time from sharing a file. It follows
// the whole name, as in frames.py1234.
std::string tempPath(const char* name) {
    return testing::TempDir() + name + std::to_string(getpid());
}

const char* kMacA = "02:00:00:00:00:01";
const char* kMacB = "02:00:00:00:00:02";

// The order matters: MatchesScapy pairs each frame with the script's output line of the same
// index, and the tshark test expects its rows in this order. A change here needs the same change
// in kScapy and in those rows.
std::vector<Bytes> builtFrames() {
    // The value 0x4000 in frag is the don't-fragment bit, written as flags="DF" in the script. The
    // four option bytes lengthen the header from 20 to 24.
    zt::Ip4 ip{.src = "10.0.0.1", .dst = "10.0.0.2", .ttl = 5, .id = 7, .frag = 0x4000,
               .options = {0x94, 0x04, 0x00, 0x00}};
    zt::Tcp syn{.sport = 40000, .dport = 80, .seq = 1000, .window = 1024, .mss = 1460, .options = {}};
    return {
        Frame().eth(kMacA, kMacB).vlan(10, 3).ipv4(ip).udp(1000, 2000).payload(Bytes(20, 0xab)),
        Frame().eth(kMacA, kMacB).ipv6("2001:db8::1", "2001:db8:5::77", 9).tcp(syn),
        Frame().eth(kMacA, kMacB).mpls(100).mpls(200, 63).ipv4("192.0.2.1", "198.51.100.2")
            .icmpEcho(1, 2, false, {'h', 'e', 'l', 'l', 'o'}),
        Frame().eth(kMacA, kMacB).ipv6("fe80::1", "ff02::1", 255).icmpEcho(5, 6, false, {'x', 'y', 'z'}),
        Frame().eth(kMacA, kMacB).vlan(100).vlan(200).ipv6("2001:db8::a", "2001:db8::b").udp(50000, 50001)
            .payload({1, 2, 3}),
        Frame().eth(kMacA, kMacB, 0x0806).payload(Bytes(10, 1)).pad(60),
    };
}

// The script gives no checksums, length fields or header lengths, so scapy computes them and the
// comparison checks the builder's own arithmetic. Only the 0x0806 frame is filled up to 60 bytes,
// from 14 + 10 = 24, to match pad(60).
const char* kScapy = R"PY(
from scapy.all import *
from scapy.contrib.mpls import MPLS
A, B = "02:00:00:00:00:01", "02:00:00:00:00:02"
frames = [
    Ether(dst=A, src=B)/Dot1Q(vlan=10, prio=3)/IP(src="10.0.0.1", dst="10.0.0.2", ttl=5, id=7, flags="DF",
        options=[IPOption(b"\x94\x04\x00\x00")])/UDP(sport=1000, dport=2000)/Raw(b"\xab"*20),
    Ether(dst=A, src=B)/IPv6(src="2001:db8::1", dst="2001:db8:5::77", hlim=9)/TCP(sport=40000, dport=80,
        seq=1000, flags="S", window=1024, options=[("MSS", 1460)]),
    Ether(dst=A, src=B)/MPLS(label=100, s=0, ttl=64)/MPLS(label=200, s=1, ttl=63)/IP(src="192.0.2.1",
        dst="198.51.100.2", id=0, ttl=64)/ICMP(type=8, id=1, seq=2)/Raw(b"hello"),
    Ether(dst=A, src=B)/IPv6(src="fe80::1", dst="ff02::1", hlim=255)/ICMPv6EchoRequest(id=5, seq=6, data=b"xyz"),
    Ether(dst=A, src=B)/Dot1Q(vlan=100)/Dot1Q(vlan=200)/IPv6(src="2001:db8::a", dst="2001:db8::b")/
        UDP(sport=50000, dport=50001)/Raw(b"\x01\x02\x03"),
    Ether(dst=A, src=B, type=0x0806)/Raw(b"\x01"*10),
]
for f in frames:
    print(bytes(f).ljust(60, b"\0").hex() if len(bytes(f)) < 60 and f.type == 0x0806 else bytes(f).hex())
)PY";

TEST(FrameBuilder, MatchesScapy) {
    std::string script = tempPath("frames.py");
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before python opens it.
    std::ofstream(script) << kScapy;
    // Error output is merged into the result because the next check looks there for python's
    // message about a missing module.
    auto [ok, out] = run("/usr/bin/python3 " + script + " 2>&1");
    std::remove(script.c_str());
    if (!ok && out.find("No module named") != std::string::npos) GTEST_SKIP() << "scapy missing: " << out;
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    std::string line;
    auto frames = builtFrames();
    size_t i = 0;
    while (std::getline(lines, line)) {
        // Has to stop the test, since the next line indexes frames with i.
        ASSERT_LT(i, frames.size()) << "extra line " << line;
        EXPECT_EQ(zt::hex(frames[i]), zt::hex(zt::unhex(line))) << "frame " << i;
        i++;
    }
    // Catches a script that printed too few lines, which the loop alone would accept.
    EXPECT_EQ(i, frames.size());
}

TEST(FrameBuilder, ForcedFieldsOverrideTheComputedOnes) {
    // The forced values contradict the real frame on purpose: ihl 7 claims 28 header bytes and
    // totalLen claims 1000, while only 20 header bytes are written.
    zt::Ip4 ip{.proto = 200, .options = {}, .totalLen = 1000, .ihl = 7, .badSum = true};
    Bytes f = Frame().eth(kMacA, kMacB, 0x1234).ipv4(ip).udp(1, 2, true).payload({});
    EXPECT_EQ(f[12], 0x12);
    EXPECT_EQ(f[13], 0x34);
    EXPECT_EQ(f[14], 0x47);          // version 4, ihl 7
    EXPECT_EQ(f[16] << 8 | f[17], 1000);
    EXPECT_EQ(f[23], 200);
    // The header is cut at its real 20 bytes, from offset 14 to 33, not at the 28 that ihl claims.
    Bytes hdr(f.begin() + 14, f.begin() + 34);
    EXPECT_EQ(zt::inetChecksum(hdr), 0xfffe);  // one off: 0 would be valid
    // The UDP header starts at 14 + 20 = 34, and its checksum is at offset 6 within it.
    EXPECT_EQ(f[40], 0);             // UDP checksum left out
    EXPECT_EQ(f[41], 0);
}

TEST(FakeHost, SentFramesAreRecordedToPcapThatTsharkReads) {
    if (!run("command -v tshark >/dev/null").first) GTEST_SKIP() << "tshark missing";
    zt::resetHost();
    zt::resetLibrary(4, 3);
    std::string pcap = tempPath("sent.pcap");
    std::remove(pcap.c_str());
    zt::host().pcapPath = pcap;
    auto frames = builtFrames();
    for (size_t i = 0; i < frames.size(); i++) {
        // sendPack gets a writable copy, so frames stays as built for the comparison below.
        Bytes b = frames[i];
        // Ports rotate through 0, 1 and 2, so frame 1 is expected on port 1.
        sendPack(nullptr, b.data(), int(b.size()), int(i % 3));
    }
    ASSERT_EQ(zt::host().sent.size(), frames.size());
    EXPECT_EQ(zt::host().sent[1].port, 1);
    EXPECT_EQ(zt::host().sent[1].bytes, frames[1]);

    // The filter prints only packets that are malformed or carry an error, with checksum
    // verification switched on, so the wanted output is empty.
    auto [ok, bad] = run("tshark -r " + pcap +
                         " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                         " -Y '_ws.malformed || _ws.expert.severity >= \"Error\"' 2>/dev/null");
    // Checked apart from the text, because a tshark that failed would print nothing either.
    EXPECT_TRUE(ok);
    EXPECT_EQ(bad, "");
    auto [ok2, fields] = run("tshark -r " + pcap +
                             " -T fields -e vlan.id -e ip.ttl -e tcp.options.mss_val -e mpls.label"
                             " -e icmpv6.echo.sequence_number 2>/dev/null");
    EXPECT_TRUE(ok2);
    // One row per frame with five tab-separated columns, empty where the frame lacks the field.
    // Repeated fields are joined by commas, as in "100,200" for two VLAN tags or two labels. The
    // 64 in the MPLS row is the IPv4 TTL, not the 63 of the inner label.
    EXPECT_EQ(fields,
              "10\t5\t\t\t\n"
              "\t\t1460\t\t\n"
              "\t64\t\t100,200\t\n"
              "\t\t\t\t6\n"
              "100,200\t\t\t\t\n"
              "\t\t\t\t\n");
    std::remove(pcap.c_str());
}

}  // namespace
