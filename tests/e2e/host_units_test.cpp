// Unit tests of the host's and zelkoctl's text handling: port arguments,
// reply lines, counter reports and punt summaries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "host/ports.h"
#include "tools/decode.h"
#include "tools/report.h"
#include "tools/views.h"

using namespace zhost;

namespace {

// One row of the table below. For a refused argument, name holds a piece of the error text, and
// local and remote are not read. The index is the port's number, which a default name may contain,
// as in udp3 for index 3.
struct PortArgCase {
    const char* arg;
    int index;
    bool ok;
    const char* name;   // expected name when ok, or a part of the error
    const char* local;  // udp: local endpoint text
    const char* remote;
};

// The fixture keeps no state of its own; a row reaches the test through GetParam.
class PortArgs : public ::testing::TestWithParam<PortArgCase> {};

TEST_P(PortArgs, ParseOrRefuse) {
    const PortArgCase& c = GetParam();
    PortConfig s;
    std::string err;
    bool ok = parsePortArg(c.arg, c.index, s, err);
    ASSERT_EQ(ok, c.ok) << c.arg << ": " << err;
    // A refused row is matched on a part of the message only, so the wording around that part may
    // change without breaking the table. The early return keeps the checks below from reading a
    // configuration that was never completed.
    if (!ok) {
        EXPECT_NE(err.find(c.name), std::string::npos) << err;
        return;
    }
    EXPECT_EQ(s.name, c.name);
    // The local and remote columns change meaning with the port kind: two endpoints for udp, the
    // input and output file for pcap, and just an interface name in local for the rest.
    if (s.kind == PortKind::udp) {
        EXPECT_EQ(s.local.text, c.local);
        EXPECT_EQ(s.remote.text, c.remote);
    } else if (s.kind == PortKind::pcap) {
        EXPECT_EQ(s.inPath, c.local);
        EXPECT_EQ(s.outPath, c.remote);
    } else {
        // Raw and xdp rows end here, so the queue number in up=xdp:veth1:3 is only shown to be
        // accepted; its stored value is not compared.
        EXPECT_EQ(s.ifname, c.local);
    }
}

// Without a name before the equals sign, udp and pcap ports are called by kind and index (udp3,
// pcap5), while raw and xdp ports take the interface name. Port numbers run from 1 to 65535, so 0
// and 65536 are refused. IPv6 addresses stand in brackets because the colon also separates the
// fields. A pcap port needs at least one of its two files, and a trailing colon with nothing
// behind it is an error, not an absent output file.
INSTANTIATE_TEST_SUITE_P(
    Table, PortArgs,
    ::testing::Values(
        PortArgCase{"udp:127.0.0.1:20001:127.0.0.1:30001", 3, true, "udp3", "127.0.0.1:20001", "127.0.0.1:30001"},
        PortArgCase{"udp:[::1]:20001:[::1]:30001", 0, true, "udp0", "[::1]:20001", "[::1]:30001"},
        PortArgCase{"core=udp:[fe80::1%lo]:1:[::1]:2", 0, false, "bad local address", "", ""},
        PortArgCase{"uplink=udp:10.0.0.1:1:10.0.0.2:65535", 1, true, "uplink", "10.0.0.1:1", "10.0.0.2:65535"},
        PortArgCase{"raw:veth0", 2, true, "veth0", "veth0", ""},
        PortArgCase{"wan=raw:eth1", 2, true, "wan", "eth1", ""},
        PortArgCase{"raw:", 0, false, "bad interface name", "", ""},
        PortArgCase{"raw:averyveryverylongname", 0, false, "bad interface name", "", ""},
        PortArgCase{"raw:a/b", 0, false, "bad interface name", "", ""},
        PortArgCase{"udp:127.0.0.1:0:127.0.0.1:1", 0, false, "bad local port", "", ""},
        PortArgCase{"udp:127.0.0.1:1:127.0.0.1:65536", 0, false, "bad remote port", "", ""},
        PortArgCase{"udp:127.0.0.1:1:127.0.0.1", 0, false, "bad remote port", "", ""},
        PortArgCase{"udp:127.0.0.1:1:127.0.0.1:2:3", 0, false, "bad remote port", "", ""},
        PortArgCase{"udp:127.0.0.1:1:[::1]:2", 0, false, "families differ", "", ""},
        PortArgCase{"udp:localhost:1:127.0.0.1:2", 0, false, "bad local address", "", ""},
        PortArgCase{"udp:[::1:1:[::1]:2", 0, false, "bad remote address", "", ""},
        PortArgCase{"=udp:127.0.0.1:1:127.0.0.1:2", 0, false, "bad port name", "", ""},
        PortArgCase{"my port=raw:eth0", 0, false, "bad port name", "", ""},
        PortArgCase{"xdp:veth1", 4, true, "veth1", "veth1", ""},
        PortArgCase{"up=xdp:veth1:3", 4, true, "up", "veth1", ""},
        PortArgCase{"xdp:veth1:", 0, false, "bad queue ''", "", ""},
        PortArgCase{"xdp:veth1:x1", 0, false, "bad queue 'x1'", "", ""},
        PortArgCase{"xdp:veth1:12345", 0, false, "bad queue", "", ""},
        PortArgCase{"xdp:", 0, false, "bad interface name", "", ""},
        PortArgCase{"pcap:in.pcap:out.pcap", 5, true, "pcap5", "in.pcap", "out.pcap"},
        PortArgCase{"wan=pcap:in.pcap", 0, true, "wan", "in.pcap", ""},
        PortArgCase{"pcap::out.pcap", 1, true, "pcap1", "", "out.pcap"},
        PortArgCase{"pcap:", 0, false, "no input or output file", "", ""},
        PortArgCase{"pcap:in.pcap:", 0, false, "empty output file", "", ""},
        PortArgCase{"pcap:a:b:c", 0, false, "more than two files", "", ""},
        PortArgCase{"tap:eth0", 0, false, "unknown port kind", "", ""},
        PortArgCase{"", 0, false, "unknown port kind", "", ""}));

TEST(HostEndpoints, ControllerAddressForms) {
    Endpoint ep;
    std::string err;
    ASSERT_TRUE(parseHostPort("127.0.0.1:9080", ep, err));
    EXPECT_EQ(ep.family(), AF_INET);
    // The same Endpoint is filled again, so the family left by the IPv4 parse must be replaced.
    ASSERT_TRUE(parseHostPort("[::1]:9080", ep, err));
    EXPECT_EQ(ep.family(), AF_INET6);
    // A host name is accepted here, unlike in a udp port argument, where the table above refuses
    // localhost. The family is not checked, because localhost may resolve to IPv4 or IPv6.
    ASSERT_TRUE(parseHostPort("localhost:9080", ep, err)) << err;
    // The port is required, the host may not be empty, and 99999 is above the 16-bit limit of
    // 65535.
    EXPECT_FALSE(parseHostPort("127.0.0.1", ep, err));
    EXPECT_FALSE(parseHostPort(":9080", ep, err));
    EXPECT_FALSE(parseHostPort("127.0.0.1:99999", ep, err));
}

// The reply text never passes the buffer's end less 128 bytes, stays NUL
// terminated, and is made of whole lines only.
TEST(HostReplyLines, StopBeforeTheClosingLineRoom) {
    // The 64 extra bytes behind the nominal buffer size keep their X filling unless a write runs
    // past the end; the loop further down checks them.
    std::vector<char> buf(ZELKO_STATS_BUF + 64, 'X');
    int32_t len = 0;
    buf[0] = 0;
    // appendLine moves the offset through the pointer. A line takes at least 31 bytes here (12 of
    // prefix, 17 of text, CR and LF), so the loop offers more than 300,000 bytes in all.
    for (int i = 0; i < 10000; i++) appendLine(buf.data(), &len, "stats_txt 7 ", "line %d %s", i, "abcdefghij");
    // The extra 1 is the terminating NUL: with len at its limit the NUL sits at index
    // ZELKO_STATS_BUF - 129, and exactly 128 bytes stay free for the closing line.
    EXPECT_LE(len, ZELKO_STATS_BUF - 128 - 1);
    EXPECT_EQ(buf[size_t(len)], 0);
    // Equal lengths show that no NUL was left between two lines, where it would cut the reply
    // short for a reader of C strings.
    EXPECT_EQ(std::strlen(buf.data()), size_t(len));
    std::string text(buf.data(), size_t(len));
    // Ending in CR LF shows that a line which does not fit is left out whole and not cut.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // rfind with position 0 can only match at the start, so this is a starts-with test. It also
    // shows that the prefix goes before the formatted text.
    EXPECT_EQ(text.rfind("stats_txt 7 line ", 0), 0u);
    for (size_t i = ZELKO_STATS_BUF; i < buf.size(); i++) ASSERT_EQ(buf[i], 'X');
    // Already full, or a bad offset: nothing is written.
    int32_t bad = ZELKO_STATS_BUF;
    // The offset must come back unchanged, since the caller goes on using it after a refused line.
    appendLine(buf.data(), &bad, "p ", "x");
    EXPECT_EQ(bad, ZELKO_STATS_BUF);
    bad = -5;
    appendLine(buf.data(), &bad, "p ", "x");
    EXPECT_EQ(bad, -5);
}

// Bytes 12 and 13 hold the ethertype. A tag type there, 0x8100 or 0x88A8, adds 4 bytes and moves
// the next type to offset 16, then 20, which gives 14, 18 and 22.
TEST(HostMacHeader, CountsUpToTwoTags) {
    unsigned char f[64] = {};
    f[12] = 0x08;
    EXPECT_EQ(macHeaderLen(f, 60), 14);
    f[12] = 0x81, f[13] = 0x00, f[16] = 0x08;
    EXPECT_EQ(macHeaderLen(f, 60), 18);
    f[12] = 0x88, f[13] = 0xA8, f[16] = 0x81, f[17] = 0x00, f[20] = 0x08;
    EXPECT_EQ(macHeaderLen(f, 60), 22);
    // The frame still carries both tag types, but at 14 bytes the second one lies beyond its end
    // and is not read. The result, 18, is larger than the frame, so a caller has to compare it
    // with the length before using it as an offset.
    EXPECT_EQ(macHeaderLen(f, 14), 18);  // a tag cut off by the frame end counts as header only
}

// Busiest routes by packet rate, ties by packets; a record replaced (its
// counters back at 0) shows no negative rate; drop reasons per port.
TEST(CtlViews, BusiestRoutesAndDrops) {
    zctl::Reports r;
    zctl::DropReasons d;
    for (auto [t, a, b, c] : {std::tuple{100.0, 0, 50, 9}, std::tuple{115.0, 1500, 80, 0}}) {
        r.feed("route4_cnt 1 10.0.0.0 8 " + std::to_string(a) + " 0 0 0", t);
        r.feed("route4_cnt 1 10.1.0.0 16 " + std::to_string(b) + " 0 0 0", t);
        r.feed("route6_cnt 2 2001:db8:: 32 " + std::to_string(c) + " 0 0 0", t);
    }
    EXPECT_EQ(r.counter("route6_cnt 2 2001:db8:: 32")->rates[0], 0.0);
    // The limit of 2 leaves out the IPv6 route, which ranks last with its rate of 0.
    std::string top = zctl::renderView(zctl::View::top, r, d, 2);
    size_t first = top.find("10.0.0.0/8"), second = top.find("10.1.0.0/16");
    ASSERT_NE(first, std::string::npos) << top;
    ASSERT_NE(second, std::string::npos) << top;
    EXPECT_LT(first, second);
    EXPECT_EQ(top.find("2001:db8::/32"), std::string::npos);
    // feed tells by its result whether it took the line. A count that is no number and a line of
    // another kind are both refused.
    EXPECT_TRUE(d.feed("drops_txt 3 bad_ip_header 4 256", 100.0));
    EXPECT_FALSE(d.feed("drops_txt 3 bad_ip_header four 256", 100.0));
    EXPECT_FALSE(d.feed("stats_txt 3 rx_packets 4", 100.0));
    // Drop reasons are kept by port number in d, while names live in r; renderView joins the two,
    // so the name can arrive after the counts.
    r.setPortName(3, "wan");
    std::string drops = zctl::renderView(zctl::View::drops, r, d, 10);
    EXPECT_NE(drops.find("wan"), std::string::npos) << drops;
    EXPECT_NE(drops.find("bad_ip_header"), std::string::npos) << drops;
    // The limit of 1 applies to the list of routes. Views appear as members of one object in the
    // order asked for; the vrf is a string, while time, packets and bytes are plain numbers.
    std::string j = zctl::renderJson({zctl::View::top, zctl::View::drops}, r, d, 1, 5.5);
    EXPECT_EQ(j.rfind("{\"type\":\"report\",\"time\":5.5,\"top\":[{\"vrf\":\"1\",\"prefix\":\"10.0.0.0/8\",", 0), 0u) << j;
    EXPECT_NE(j.find("\"reason\":\"bad_ip_header\",\"packets\":4,\"bytes\":256"), std::string::npos) << j;
}

// Keys never reach the screen with the echo of a command file's line.
TEST(CtlViews, KeysAreHiddenInTheEcho) {
    const std::string key(64, 'a'), salt = "0011223344556677";
    // The 64-digit key and the 16-digit salt are both replaced. The number 1234 and the double
    // space before x survive, so the echo otherwise reads as the line was typed.
    EXPECT_EQ(zctl::withoutKeys("ipsec4 add 5 1 10.0.0.1 " + key + " 1234 " + salt + "  x"),
              "ipsec4 add 5 1 10.0.0.1 <key> 1234 <key>  x");
    EXPECT_EQ(zctl::withoutKeys("macsec add 3 35045 " + key + " " + key), "macsec add 3 35045 <key> <key>");
    // These 15 digits stay readable although they stand in the key's place; the 16-digit salt
    // above is hidden.
    EXPECT_EQ(zctl::withoutKeys("wireguard6 add 1 fd00::1 012345678901234"), "wireguard6 add 1 fd00::1 012345678901234");
    // Other commands carry frames and addresses in hex, not keys.
    EXPECT_EQ(zctl::withoutKeys("packout add 1 14 2 0 0 0 " + key), "packout add 1 14 2 0 0 0 " + key);
}

TEST(CtlViews, JsonStringsAreEscaped) {
    EXPECT_EQ(zctl::jsonString("a\"b\\c\x01\n"), "\"a\\\"b\\\\c\\u0001\\u000a\"");
    zctl::View v;
    // The spelling neighbors is accepted for View::neighbours, but a word that names no view, such
    // as route, returns false.
    EXPECT_TRUE(zctl::viewByName("neighbors", v));
    EXPECT_EQ(v, zctl::View::neighbours);
    EXPECT_FALSE(zctl::viewByName("route", v));
}

// A port line carries the port number and six counters. Rates come from the last two samples: in 2
// seconds packets grow from 10 to 30, which is 10 a second, and bytes from 1000 to 3000, which is
// 1000 a second.
TEST(CtlReports, PortRatesAndTableCounters) {
    zctl::Reports r;
    r.setPortName(0, "eth0");
    EXPECT_TRUE(r.feed("counter 0 10 1000 5 500 1 60", 100.0));
    EXPECT_TRUE(r.feed("counter 0 30 3000 5 500 1 60", 102.0));
    EXPECT_TRUE(r.feed("state 0 1", 102.0));
    const zctl::Sample* s = r.port(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->values[0], 30);
    EXPECT_DOUBLE_EQ(s->rates[0], 10.0);
    EXPECT_DOUBLE_EQ(s->rates[1], 1000.0);
    EXPECT_EQ(r.state(0), 1);
    EXPECT_TRUE(r.feed("route4_cnt 1 10.0.0.0 8 7 700 0 0", 102.0));
    EXPECT_TRUE(r.feed("neigh_cnt 100 3 300", 102.0));
    EXPECT_TRUE(r.feed("bridge_cnt 5 00:1b:21:0a:0b:0d 1 2 3 4", 102.0));
    // Table counters are looked up by the line without its trailing counters: four are cut off for
    // a route, two for a neighbour and four for a bridge entry.
    ASSERT_NE(r.counter("route4_cnt 1 10.0.0.0 8"), nullptr);
    EXPECT_EQ(r.counter("route4_cnt 1 10.0.0.0 8")->values[0], 7);
    EXPECT_EQ(r.counter("neigh_cnt 100")->values[1], 300);
    EXPECT_EQ(r.counter("bridge_cnt 5 00:1b:21:0a:0b:0d")->values[3], 4);
    std::string t = r.render();
    EXPECT_NE(t.find("eth0"), std::string::npos);
    EXPECT_NE(t.find("neigh_cnt 100"), std::string::npos);
}

// Every counter line the data plane reports, as it comes on the wire: the
// words that name the counted thing become the key, the trailing numbers
// its counters.
struct ReportCase {
    const char* line;
    const char* key;
    std::vector<int64_t> values;
};

// The key itself may end in numbers, so the split cannot be found by looking for the first number:
// it depends on the kind of line. In "nsh_cnt 7 255 5 500" the last two words are counters, while
// "macsec_cnt 3" is followed by six.
TEST(CtlReports, EveryCounterLineFormat) {
    const ReportCase cases[] = {
        {"ethertype 0 2048 5 500", "ethertype 0 2048", {5, 500}},
        {"nsh_cnt 7 255 5 500", "nsh_cnt 7 255", {5, 500}},
        {"mpls_cnt 16 5 500", "mpls_cnt 16", {5, 500}},
        {"neigh_cnt 100 5 500", "neigh_cnt 100", {5, 500}},
        {"bridge_cnt 5 00:1b:21:0a:0b:0d 1 2 3 4", "bridge_cnt 5 00:1b:21:0a:0b:0d", {1, 2, 3, 4}},
        {"vrf4_cnt 1 5 500", "vrf4_cnt 1", {5, 500}},
        {"vrf6_cnt 1 5 500", "vrf6_cnt 1", {5, 500}},
        {"route4_cnt 1 10.0.0.0 8 5 500 1 60", "route4_cnt 1 10.0.0.0 8", {5, 500, 1, 60}},
        {"route6_cnt 1 fd00:: 64 5 500 0 0", "route6_cnt 1 fd00:: 64", {5, 500, 0, 0}},
        {"nattrns4_cnt 1 6 10.0.0.1 192.0.2.1 1000 2000 5 500", "nattrns4_cnt 1 6 10.0.0.1 192.0.2.1 1000 2000",
         {5, 500}},
        {"nattrns6_cnt 1 17 fd00::1 2001:db8::1 53 53 5 500", "nattrns6_cnt 1 17 fd00::1 2001:db8::1 53 53", {5, 500}},
        {"tunnel4_cnt 1 47 10.0.0.1 10.0.0.2 0 0 5 500", "tunnel4_cnt 1 47 10.0.0.1 10.0.0.2 0 0", {5, 500}},
        {"tunnel6_cnt 1 17 fd00::1 fd00::2 4789 4789 5 500", "tunnel6_cnt 1 17 fd00::1 fd00::2 4789 4789", {5, 500}},
        {"mroute4_cnt 1 10.0.0.1 232.1.1.1 5 500", "mroute4_cnt 1 10.0.0.1 232.1.1.1", {5, 500}},
        {"mroute6_cnt 1 fd00::1 ff3e::1 5 500", "mroute6_cnt 1 fd00::1 ff3e::1", {5, 500}},
        {"polka_cnt 1 3 5 500", "polka_cnt 1 3", {5, 500}},
        {"mpolka_cnt 1 3 5 500", "mpolka_cnt 1 3", {5, 500}},
        {"natacl4_cnt 1 10 5 500", "natacl4_cnt 1 10", {5, 500}},
        {"flowspec6_cnt 1 20 5 500", "flowspec6_cnt 1 20", {5, 500}},
        {"inacl4_cnt 3 10 5 500", "inacl4_cnt 3 10", {5, 500}},
        {"outqos6_cnt 3 10 5 500", "outqos6_cnt 3 10", {5, 500}},
        {"inspect4_cnt 3 6 10.0.0.1 10.0.0.2 1000 80 1 2 3 4", "inspect4_cnt 3 6 10.0.0.1 10.0.0.2 1000 80",
         {1, 2, 3, 4}},
        {"inspect6_cnt 3 6 fd00::1 fd00::2 1000 80 1 2 3 4", "inspect6_cnt 3 6 fd00::1 fd00::2 1000 80", {1, 2, 3, 4}},
        // received minus authenticated can be read mid-update as negative
        {"macsec_cnt 3 10 1000 9 900 1 -100", "macsec_cnt 3", {10, 1000, 9, 900, 1, -100}},
    };
    // All the lines go into one object, so a key that lost a word could collide with another
    // line's record.
    zctl::Reports r;
    for (const ReportCase& c : cases) {
        ASSERT_TRUE(r.feed(c.line, 1.0)) << c.line;
        const zctl::Sample* s = r.counter(c.key);
        ASSERT_NE(s, nullptr) << c.line;
        EXPECT_EQ(s->values, c.values) << c.line;
    }
    // Port, bundle, subinterface, PPPoE and tunnel lines all share the port
    // line's form; the data plane's own ports come with their state.
    EXPECT_TRUE(r.feed("counter 130 0 0 5 500 0 0", 1.0));
    // Reply lines end in CR LF, and a reader that splits at LF leaves the CR behind the last
    // number, which must still parse as 6.
    EXPECT_TRUE(r.feed("counter 2 1 2 3 4 5 6\r", 1.0)) << "a CR left on the line";
    EXPECT_TRUE(r.feed("state 2 1", 1.0));
    EXPECT_EQ(r.port(130)->values, (std::vector<int64_t>{0, 0, 5, 500, 0, 0}));
    EXPECT_EQ(r.port(2)->values, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r.state(2), 1);
    // Every counter of a line shows in the table, not just the first pair.
    std::string t = r.render();
    // The value -100 is the sixth counter of the macsec line, and "1 60" is the second pair of the
    // IPv4 route.
    for (const char* shown : {"inspect4_cnt 3 6 10.0.0.1 10.0.0.2 1000 80", "-100", "1 60"})
        EXPECT_NE(t.find(shown), std::string::npos) << shown << " in\n" << t;
}

// A false result leaves the line for the caller to handle as something else, such as a statistics
// reply.
TEST(CtlReports, OtherAndMalformedLinesAreLeftToTheCaller) {
    zctl::Reports r;
    for (const char* l : {"", "stats_beg 0", "stats_txt 0 rx_packets 5", "counter 0 1 2 3", "counter x 1 2 3 4 5 6",
                          "counter 0 1 2 3 4 5 z", "state 0", "neigh_cnt", "neigh_cnt 1 2 x", "platform zelko/linux"})
        EXPECT_FALSE(r.feed(l, 1.0)) << l;
    // Two of the refused lines name port 0 and start with good counters. None of it may be stored,
    // so a line is taken as a whole or not at all.
    EXPECT_EQ(r.port(0), nullptr);
}

// Turns pairs of hex digits into bytes. Testing h[i] before h[i + 1] keeps the loop from reading
// past the NUL, and an odd last digit is dropped.
std::vector<unsigned char> hexBytes(const char* h) {
    std::vector<unsigned char> v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) v.push_back((unsigned char)std::stoul(std::string(h + i, 2), nullptr, 16));
    return v;
}

TEST(CtlDecode, SummariesOfCommonFrames) {
    // ethertype onwards
    auto icmp = hexBytes("0800" "45000054000040004001f6a60a0001020a000202" "0800f7ff00000000");
    // The IP header claims 84 bytes (0x54), but only 28 are present; the summary needs the headers
    // alone.
    EXPECT_EQ(zctl::summarize(icmp.data(), int(icmp.size())), "IPv4 10.0.1.2 > 10.0.2.2 ttl 64 ICMP echo request");
    auto arp = hexBytes("0806" "0001080006040001" "020000000011" "0a000202" "000000000000" "0a000201");
    EXPECT_EQ(zctl::summarize(arp.data(), int(arp.size())), "ARP who-has 10.0.2.1 tell 10.0.2.2");
    auto vlan = hexBytes("8100" "0064" "88cc" "0000");
    EXPECT_EQ(zctl::summarize(vlan.data(), int(vlan.size())), "vlan 100 LLDP");
    auto dot3 = hexBytes("0040" "4242");
    // A type field below 1536 is an 802.3 length, so 0x0040 reads as 64. It is reported as stated,
    // though only two bytes follow.
    EXPECT_EQ(zctl::summarize(dot3.data(), int(dot3.size())), "802.3 length 64");
}

TEST(CtlDecode, TruncatedFramesAreNamedNotOverread) {
    // Each prefix of the frames is summarised from its own bytes alone (the
    // copies are exactly as long as the prefix, so ASan sees any overread).
    for (const char* h : {"0800" "45000054000040004001f6a60a0001020a000202" "0800f7ff00000000",
                          "86dd" "6000000000083a40" "fd000000000000000000000000000001"
                          "fd000000000000000000000000000002" "8000000000000000",
                          "8100006486dd60", "0806000108000604", "884700064140"}) {
        auto full = hexBytes(h);
        // Both ends are included: n = 0 passes a null pointer with length 0, and the last pass
        // gives the whole frame.
        for (size_t n = 0; n <= full.size(); n++) {
            std::vector<unsigned char> cut(full.begin(), full.begin() + long(n));
            std::string s = zctl::summarize(cut.empty() ? nullptr : cut.data(), int(n));
            EXPECT_FALSE(s.empty());
        }
    }
    zctl::CpuFrame f;
    unsigned char small[17] = {};
    // 18 bytes is the least that can be split: 4 bytes of port word and a 14-byte Ethernet header.
    // This frame is one short.
    EXPECT_FALSE(zctl::splitCpuFrame(small, 17, f));
    // The first four bytes form a big-endian word whose top bit marks a sampled frame. The rest is
    // the port, here 5, and the flag must not leak into it. The 14 bytes left are ethLen.
    unsigned char punt[18] = {0x80, 0, 0, 5};
    ASSERT_TRUE(zctl::splitCpuFrame(punt, 18, f));
    EXPECT_TRUE(f.sampled);
    EXPECT_EQ(f.port, 5u);
    EXPECT_EQ(f.ethLen, 14);
}

}  // namespace
