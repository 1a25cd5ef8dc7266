// A small routed network for the IP tests: ports 0, 1 and 2 route in VRF 1
// (port 3 is the CPU port), with one neighbour behind each of ports 1 and 2.
#pragma once

#include <arpa/inet.h>

#include <string>

#include "ip/forward.h"
#include "tables/tree.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"

// Test frames name only the header fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zt {

inline const std::string kRxMac = "02:00:00:00:00:aa";   // sender on port 0
inline const std::string kOurMac = "02:00:00:00:00:01";  // router MAC on port 0
inline const std::string kN1Dmac = "02:00:00:00:01:02";  // neighbour 100, port 1
inline const std::string kN1Smac = "02:00:00:00:01:01";
inline const std::string kN2Dmac = "02:00:00:00:02:02";  // neighbour 200, port 2
inline const std::string kN2Smac = "02:00:00:00:02:01";

class IpNet : public Dataplane {
protected:
    void SetUp() override {
        Dataplane::SetUp();
        cmds({"portvrf add 0 1", "portvrf add 1 1", "portvrf add 2 1",
              "neigh4 add 100 10.0.1.2 " + kN1Dmac + " 1 " + kN1Smac + " 1",
              "neigh4 add 200 10.0.2.2 " + kN2Dmac + " 1 " + kN2Smac + " 2",
              "neigh6 add 101 2001:db8:1::2 " + kN1Dmac + " 1 " + kN1Smac + " 1",
              "neigh6 add 201 2001:db8:2::2 " + kN2Dmac + " 1 " + kN2Smac + " 2"});
    }

    // A frame as received on port 0.
    static Frame rx() { return Frame().eth(kOurMac, kRxMac); }
    // The frame as it must leave towards neighbour 100 or 200.
    static Frame tx1(int type = -1) { return Frame().eth(kN1Dmac, kN1Smac, type); }
    static Frame tx2(int type = -1) { return Frame().eth(kN2Dmac, kN2Smac, type); }

    static iface_stat stat(int port) { return zelko::counted(ifaceStat[port]); }

    static route4_entry* route4(int vrf, const std::string& addr) {
        vrf2rib_entry* v = zelko::findVrf(vrf2rib4_table, vrf);
        if (!v) return nullptr;
        in_addr a{};
        inet_pton(AF_INET, addr.c_str(), &a);
        int32_t key[2] = {32, int32_t(ntohl(a.s_addr))};
        return static_cast<route4_entry*>(zelko::lpm(v->routes, key));
    }
    static route6_entry* route6(int vrf, const std::string& addr) {
        vrf2rib_entry* v = zelko::findVrf(vrf2rib6_table, vrf);
        if (!v) return nullptr;
        Bytes b = ip6Bytes(addr);
        int32_t key[5] = {128};
        for (int i = 0; i < 4; i++) key[1 + i] = int32_t(b[4 * i] << 24 | b[4 * i + 1] << 16 | b[4 * i + 2] << 8 | b[4 * i + 3]);
        return static_cast<route6_entry*>(zelko::lpm(v->routes, key));
    }
    static neigh_entry* neigh(int id) { return zelko::findNeigh(id); }
    static vrf2rib_entry* vrf4(int vrf) { return zelko::findVrf(vrf2rib4_table, vrf); }
    static vrf2rib_entry* vrf6(int vrf) { return zelko::findVrf(vrf2rib6_table, vrf); }

    // Injects on port 0 and expects exactly one frame on `port`.
    Bytes one(const Bytes& in, int port) {
        auto out = inject(0, in);
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return {};
        EXPECT_EQ(out[0].port, port);
        return out[0].bytes;
    }
};

}  // namespace zt
