// The sending side of the tunnels: the kind headers of the tunnel
// neighbours and the outer UDP, IPv4 and IPv6 headers that every tunnel
// (routed, UDP, encrypted and bridge) puts in front of them.
//
// Builders work in the headroom in front of the frame. `pos` is the first
// byte built so far: at the start the frame's ethertype position, then the
// first byte of the last header pushed. Every builder checks that its push
// leaves room for the 12 MAC bytes the egress writes in front, and that a
// length it writes fits its 16-bit field; false (or protocol 0) means the
// frame cannot go this way and is discarded.
#pragma once

#include <cstdint>

#include "tunnels/neigh.h"

namespace zelko {

// UDP header in front of pos: ports as given (low 16 bits), length from the
// header to the frame end, checksum 0.
bool pushUdp(unsigned char* buf, int* pos, int frameLen, uint32_t sport, uint32_t dport);

// IPv4 header (layer3 1) or IPv6 header (any other value) in front of pos,
// then its ethertype: *pos ends at the ethertype, *ethertype is 0x0800 or
// 0x86DD. TTL / hop limit 255, identification 0, DF clear; IPv4 uses word 0
// of the addresses.
bool pushIp(unsigned char* buf, int* pos, int frameLen, int* ethertype, int32_t layer3, uint32_t proto,
            const uint32_t src[4], const uint32_t dst[4]);

// Kind headers of the tunnel neighbours. *pos starts at the frame's
// ethertype and ends at the kind header's first byte; the result is the IP
// protocol that announces the header, 0 when the kind cannot carry the
// ethertype. The UDP kinds (L2TP, AMT, GTP) return 17; their UDP header is
// pushed by encapTunnel.
uint32_t buildGre(unsigned char* buf, int* pos, int ethertype);
uint32_t buildIpip(unsigned char* buf, int* pos, int ethertype);
uint32_t buildL3tp(unsigned char* buf, int* pos, int ethertype, uint32_t session);
uint32_t buildTmux(unsigned char* buf, int* pos, int frameLen, int ethertype);
uint32_t buildL2tp(unsigned char* buf, int* pos, int ethertype, uint32_t session);
uint32_t buildAmt(unsigned char* buf, int* pos);
uint32_t buildGtp(unsigned char* buf, int* pos, int frameLen, uint32_t session);

// The whole head of a routed or UDP tunnel neighbour (kinds 3, 4, 5, 9, 10,
// 11, 12): its kind header, the UDP header of the UDP kinds, the outer IP
// header. *ethPos and *ethertype end at the outer ethertype.
bool encapTunnel(unsigned char* buf, int* ethPos, int frameLen, int* ethertype, const neigh_entry& n);

}  // namespace zelko
