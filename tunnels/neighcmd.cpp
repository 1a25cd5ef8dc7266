// Neighbour commands: plain, pseudowire and label-stack neighbours, and the
// two commands that send frames written by the controller.
#include "tunnels/neighcmd.h"

#include <algorithm>

#include "control/command.h"
#include "core/context.h"
#include "core/pipeline.h"
#include "ip/route.h"
#include "tables/table.h"
#include "tunnels/keyreg.h"

namespace zelko {

namespace {

// Tokens 2 to 6 of neigh4/neigh6/pwhenei4/pwhenei6: id, address, MACs, VRF.
void readNeighHead(cmd_args& a, neigh_entry& n) {
    n.id = a.num(2);
    a.mac(4, n.dmac);
    n.vrf = a.num(5);
    a.mac(6, n.smac);
}

// A neighbour and its host route: on add the neighbour goes in first so the
// route never names a missing one, on delete it goes last.
void storeNeigh4(cmd_args& a, const neigh_entry& n) {
    vrf2rib_entry* v = vrf4(n.vrf);
    route4_entry r{};
    r.msk = 32;
    r.addr[0] = a.ipv4(3);
    r.cmd = 1;
    r.nexthop = n.id;
    if (a.del) {
        tree_del(&v->routes, &r);
        retireNeighbourKey(n.id);
        del(neigh_table, n);
    } else {
        retireNeighbourKey(n.id);
        add(neigh_table, n);
        tree_add(&v->routes, &r);
    }
}

void storeNeigh6(cmd_args& a, const neigh_entry& n) {
    vrf2rib_entry* v = vrf6(n.vrf);
    route6_entry r{};
    r.msk = 128;
    a.ipv6(3, r.addr);
    r.cmd = 1;
    r.nexthop = n.id;
    if (a.del) {
        tree_del(&v->routes, &r);
        retireNeighbourKey(n.id);
        del(neigh_table, n);
    } else {
        retireNeighbourKey(n.id);
        add(neigh_table, n);
        tree_add(&v->routes, &r);
    }
}

void readPlain(cmd_args& a, neigh_entry& n) {
    readNeighHead(a, n);
    n.cmd = kNeighPlain;
    n.port = a.num(7);
    n.aclport = n.port;
}

void readPwhe(cmd_args& a, neigh_entry& n) {
    readNeighHead(a, n);
    n.cmd = kNeighPwhe;
    n.port = a.num(7);
    n.aclport = a.num(8);
    a.mac(9, n.outerDmac);
    a.mac(10, n.outerSmac);
    n.srcPort = a.num(11);
    n.trgPort = a.num(12);
}

// The controller's frame as text, converted once per command. Only the
// command thread uses it.
constexpr int kWorkArea = 0x11000;
unsigned char work[kWorkArea];

// Frame of packout/neighout: MACs in work bytes 0..11, the ethertype from
// byte 12 on. False when the length leaves no room for MACs and an
// ethertype, or when the frame would not fit the work area or a frame
// buffer behind the headroom.
bool loadFrame(cmd_args& a, int& len) {
    packet_context* ctx = a.ctx;
    if (!ctx) return false;
    int cpu = rd(cpuPort);
    if (cpu >= 0 && cpu < ZELKO_MAX_PORTS) {
        if (iface_stat* st = acquire(ifaceStat[cpu])) ctx->stat = st;
    }
    ctx->sgt = a.num(6);
    ctx->hash = uint32_t(a.num(7));
    std::memset(work, 0, sizeof work);
    a.hex(8, work, kWorkArea);
    len = a.num(3);
    return len >= 14 && len <= kWorkArea && len - 12 <= ZELKO_BUF_SIZE - kFrameStart;
}

}  // namespace

int32_t packoutRepeats(int64_t asked, int len) {
    if (asked < 1) return 0;
    int64_t byBytes = kMaxPackoutBytes / (len > 0 ? len : 1);
    int64_t n = std::min<int64_t>({asked, kMaxPackoutRepeats, byBytes > 0 ? byBytes : 1});
    return int32_t(n);
}

namespace {

// Sends the work area's frame count times, each time from a fresh copy in
// a shifted context, through out(inner, frameLen, ethertype). The count is
// bounded so that one line cannot hold the command thread, and with it
// every later command, for more than a fraction of a second.
template <class F>
void sendRepeated(cmd_args& a, int len, F&& out) {
    packet_context* ctx = a.ctx;
    int32_t times = packoutRepeats(a.num(2), len);
    int frameLen = len - 12;
    int ethertype = int(get16(work, 12));
    for (int32_t i = 0; i < times; i++) {
        bool ran = nested(*ctx, [&](packet_context& in) {
            std::memcpy(in.bufs[4] + kFrameStart, work + 12, size_t(frameLen));
            std::memcpy(in.macs, work, 12);
            out(in, frameLen, ethertype);
        });
        if (!ran) break;
    }
}

}  // namespace

void cmd_neigh4(cmd_args& a) {
    neigh_entry n{};
    readPlain(a, n);
    storeNeigh4(a, n);
}

void cmd_neigh6(cmd_args& a) {
    neigh_entry n{};
    readPlain(a, n);
    storeNeigh6(a, n);
}

void cmd_pwhenei4(cmd_args& a) {
    neigh_entry n{};
    readPwhe(a, n);
    storeNeigh4(a, n);
}

void cmd_pwhenei6(cmd_args& a) {
    neigh_entry n{};
    readPwhe(a, n);
    storeNeigh6(a, n);
}

void cmd_labsnei(cmd_args& a) {
    neigh_entry n{};
    n.id = a.num(2);
    a.mac(3, n.dmac);
    n.vrf = a.num(4);
    a.mac(5, n.smac);
    n.port = a.num(6);
    n.aclport = a.num(7);
    n.session = uint32_t(a.num(8));
    n.trgPort = a.num(9);
    n.srcPort = a.num(10);
    for (int i = 0; i < 4; i++) n.srcAddr[i] = uint32_t(a.num(11 + i));
    for (int i = 0; i < 4; i++) n.trgAddr[i] = uint32_t(a.num(15 + i));
    n.cmd = kNeighLabels;
    retireNeighbourKey(n.id);
    if (a.del) del(neigh_table, n);
    else add(neigh_table, n);
}

void cmd_packout(cmd_args& a) {
    int len;
    if (!loadFrame(a, len)) return;
    int port = a.num(4);
    sendRepeated(a, len, [&](packet_context& in, int frameLen, int ethertype) {
        send2subif(&in, port, kFrameStart, frameLen, ethertype);
    });
}

void cmd_neighout(cmd_args& a) {
    neigh_entry key{};
    key.id = a.num(4);
    // The command thread is the only writer, so the record stays put while
    // this command runs.
    neigh_entry* n = find(neigh_table, key);
    if (!n) return;
    int len;
    if (!loadFrame(a, len)) return;
    sendRepeated(a, len, [&](packet_context& in, int frameLen, int ethertype) {
        send2neigh(&in, n, kFrameStart, frameLen, ethertype);
    });
}

}  // namespace zelko
