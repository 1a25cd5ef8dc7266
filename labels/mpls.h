// Local MPLS labels, keyed on the label in mpls_table, and the label stage.
#pragma once

#include <cstdint>

#include "core/util.h"

struct mpls_entry {
    int32_t label;  // key
    int32_t cmd;    // action 1..10
    int64_t pack;
    int64_t byte;
    int32_t nexthop;
    int32_t port;  // output port, receiving port of the inner frame, or bridge (by action)
    int32_t vrf;
    int32_t ip;    // 4 or 6
    int32_t swap;  // new label, pushed transport label, or local-delivery flag (by action)
    int32_t vpn;
    uint32_t mask[8];    // BIER bits of this router
    sorted_table flood;  // flood_member list
};
static_assert(sizeof(mpls_entry) == 104);

namespace zelko {

struct cmd_args;

// Label actions (mpls_entry.cmd).
enum labelAction : int32_t {
    kLabelPopRoute = 1,   // pop; route the payload in vrf, or look up the next label
    kLabelPopNeigh = 2,   // pop; forward the rest to nexthop
    kLabelSwap = 3,       // swap to swap; forward to nexthop
    kLabelPwPort = 4,     // pseudowire end: the inner Ethernet frame leaves port
    kLabelPwBridge = 5,   // pseudowire end: the inner Ethernet frame is bridged in bridge `port`
    kLabelPunt = 6,       // to the controller
    kLabelDup = 7,        // replicate (multicast)
    kLabelBier = 8,       // BIER replication
    kLabelVpn = 9,        // swap to vpn, push swap on top; forward to nexthop
    kLabelPwReceive = 10, // pseudowire end: the inner Ethernet frame is received on `port`
};

struct frame;
struct verdict;

// Replication labels (actions 7 and 8) are the multicast feature's: the
// MPLS stage hands it the entry, the position of the received label stack
// entry and `low` (traffic class and S as received, the TTL one less, as the
// low 12 bits of an entry). It floods the frame and returns the frame's end,
// or proceed() with `local` saying where the local delivery goes on: ip 4 or
// 6, the IP stage of that family at `at` in the entry's VRF; ip 0, the label
// at `at` (beyond pos), which this stage looks up in its turn.
struct label_delivery {
    int ip;
    int at;
};
verdict labelReplicate(frame& f, mpls_entry& e, int pos, uint32_t low, label_delivery& local);

// A label value fits the 20 bits of a label stack entry.
constexpr bool labelFits(int32_t v) { return v >= 0 && v <= 0xFFFFF; }

// Stores the entry (replacing the one of its label, counters restarting) or
// removes the entry of its label. A label outside 20 bits changes nothing:
// no received frame could carry it.
// A replication entry replaced or removed by it takes its flood list along.
void storeLabel(const cmd_args& a, const mpls_entry& e);

// Releases the entry's flood list, if it has one (retired: frames still
// holding the entry read it safely). The entry is left with an empty one.
void releaseLabel(mpls_entry* e);

void cmd_mylabel4(cmd_args& a);   // label, vrf
void cmd_mylabel6(cmd_args& a);
void cmd_unlabel4(cmd_args& a);   // label, neighbour id
void cmd_unlabel6(cmd_args& a);
void cmd_label4(cmd_args& a);     // label, neighbour id, (not read), new label
void cmd_label6(cmd_args& a);
void cmd_vpnlabel4(cmd_args& a);  // label, neighbour id, (not read), transport label, VPN label
void cmd_vpnlabel6(cmd_args& a);
void cmd_pwhelab(cmd_args& a);    // label, port
void cmd_cpulabel(cmd_args& a);   // label

}  // namespace zelko
