// Shared pieces of the forwarding-core tests (pipeline, egress, VLAN,
// bundles, local connections): frames that Wireshark decodes cleanly, the
// punt and packet-out framing, and counter access.
#pragma once

#include <string>

#include "core/util.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"

namespace zt {

inline const std::string kDst = "02:00:00:00:00:0d";
inline const std::string kSrc = "02:00:00:00:00:05";

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// ARP request for 10.0.0.2 from 10.0.0.1 (after the ethertype).
inline Bytes arpBody() {
    return cat(cat(cat(unhex("0001 0800 06 04 0001"), macBytes(kSrc)), unhex("0a000001 000000000000")),
               unhex("0a000002"));
}
inline Bytes arpFrame() { return Frame().eth(kDst, kSrc, 0x0806).payload(arpBody()).pad(60).bytes(); }

// LLDP: chassis id (the sender's MAC), port id "1", TTL 120, end.
inline Bytes lldpFrame() {
    Bytes body = cat(cat(unhex("0207 04"), macBytes(kSrc)), unhex("0402 07 31  0602 0078  0000"));
    return Frame().eth("01:80:c2:00:00:0e", kSrc, 0x88cc).payload(body).pad(60).bytes();
}
// PPPoE discovery: a PADI asking for any service.
inline Bytes padiFrame() {
    return Frame().eth("ff:ff:ff:ff:ff:ff", kSrc, 0x8863).payload(unhex("11 09 0000 0004 0101 0000")).pad(60).bytes();
}

// A frame of an ethertype Wireshark shows as plain data.
inline Bytes typedFrame(int ethertype, int payload = 46) {
    return Frame().eth(kDst, kSrc, ethertype).payload(Bytes(size_t(payload), 0x5a)).bytes();
}

// An 802.3 frame whose length field is exactly its LLC/SNAP payload.
inline Bytes llcFrame(int length) {
    Bytes body = cat(unhex("aa aa 03 000000 88b5"), Bytes(size_t(length - 8), 0x5a));
    return cat(cat(cat(macBytes(kDst), macBytes(kSrc)), be16(uint32_t(length))), body);
}

inline Bytes ipv4Frame(int ttl = 64) {
    return Frame().eth(kDst, kSrc).ipv4("10.0.0.1", "10.9.0.1", ttl).udp(1000, 2000).payload(Bytes(18, 1)).bytes();
}
inline Bytes ipv6Frame() {
    return Frame().eth(kDst, kSrc).ipv6("2001:db8::1", "2001:db8:9::1").udp(1000, 2000).payload(Bytes(10, 1)).bytes();
}

// What the controller receives for a frame punted as `port`: the port word,
// the received MACs, then the frame from `from` (its ethertype as it entered
// that port) on.
inline Bytes punted(int port, const Bytes& frame, size_t from = 12) {
    return cat(cat(be32(uint32_t(port)), Bytes(frame.begin(), frame.begin() + 12)),
               Bytes(frame.begin() + long(from), frame.end()));
}

// What the controller injects to send `frame` out of `port`.
inline Bytes packetOut(int port, const Bytes& frame) { return cat(be32(uint32_t(port)), frame); }

class Forwarding : public Dataplane {
protected:
    iface_stat stat(int port) { return zelko::counted(ifaceStat[port]); }
    static int64_t pack(const iface_pair& p) { return p.pack; }
};

}  // namespace zt
