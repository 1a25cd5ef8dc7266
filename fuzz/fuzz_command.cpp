// Arbitrary controller lines through doOneCommand, then a fixed set of
// frames on every port, then the counter export and every console display,
// so that half-built and contradictory tables are also forwarded through
// and read.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/script.h"
#include "tests/fixture/frame.h"

namespace {

using zt::Bytes;
using zt::Frame;

const std::string kDst = "02:00:00:00:00:0d", kSrc = "02:00:00:00:00:05";

// One frame of each kind the dispatch knows, addressed to what the seeds
// configure, plus a packet-out from the controller.
std::vector<std::pair<int, Bytes>> frames() {
    Bytes v4 = Frame().eth(kDst, kSrc).ipv4("10.0.0.1", "10.9.0.1").udp(1000, 2000).payload(Bytes(18, 1));
    Bytes v6 = Frame().eth(kDst, kSrc).ipv6("2001:db8::1", "2001:db8:9::1").udp(1000, 2000).payload(Bytes(10, 1));
    Bytes tcp = Frame().eth(kDst, kSrc).ipv4("10.0.0.1", "10.9.0.1").tcp(zt::Tcp{.mss = 1460});
    Bytes tagged = Frame().eth(kDst, kSrc).vlan(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).pad();
    Bytes qinq = Frame().eth(kDst, kSrc).vlan(200).vlan(10).ipv6("2001:db8::1", "2001:db8:9::1").udp(1, 2);
    Bytes mpls = Frame().eth(kDst, kSrc).mpls(100).mpls(200).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2);
    Bytes mcast = Frame().eth("01:00:5e:01:01:01", kSrc).ipv4("10.0.0.1", "224.1.1.1").udp(1, 2);
    Bytes arp = Frame().eth("ff:ff:ff:ff:ff:ff", kSrc, 0x0806).payload(Bytes(28, 0)).pad();
    Bytes pppoe = Frame().eth(kDst, kSrc, 0x8864).payload(zt::unhex("1100 0001 0016 0021")).payload(
        Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes());
    Bytes bridged = Frame().eth(kDst, kSrc, 0x6558).payload(Frame().eth(kDst, kSrc).ipv4().udp(1, 2).bytes());
    Bytes polka = Frame().eth(kDst, kSrc, 0x8842).payload(zt::unhex("0040 0800 00112233445566778899aabbccddeeff"))
                      .payload(Frame().ipv4().udp(1, 2).bytes());
    Bytes nsh = Frame().eth(kDst, kSrc, 0x894F).payload(zt::unhex("0006 0103 000064ff")).payload(
        Frame().ipv4().udp(1, 2).bytes());
    Bytes out = zt::unhex("00000001");
    out.insert(out.end(), v4.begin(), v4.end());
    std::vector<std::pair<int, Bytes>> all;
    for (int port = 0; port < 3; port++)
        for (const Bytes* f : {&v4, &v6, &tcp, &tagged, &qinq, &mpls, &mcast, &arp, &pppoe, &bridged, &polka, &nsh})
            all.push_back({port, *f});
    all.push_back({3, out});
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::pair<int, Bytes>> fixed = frames();
    zf::Harness& h = zf::harness();
    h.reset(0x00);
    // Lines as the command thread reads them: up to a line end, at most
    // 16383 bytes each.
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        cur += char(data[i]);
        if (data[i] == '\n' || cur.size() == ZELKO_LINE_BUF - 1) {
            zf::tameLine(cur);
            lines.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) {
        zf::tameLine(cur);
        lines.push_back(cur);
    }
    h.commands(lines);
    for (const auto& [port, f] : fixed) h.frame(port, f.data(), f.size(), 0x00);
    h.readers();
    zf::Harness::checkHost();
    return 0;
}
