// The receiving side of the tunnels: the termination that the IP stages'
// local delivery offers every packet to, and the handlers that take each
// tunnel kind apart down to its inner frame.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "core/pipeline.h"

struct vrf2rib_entry;

namespace zelko {

struct ip_packet;

// Looks the packet's flow up in the VRF's tunnel heads. False: no tunnel
// ends here, local delivery goes on. True: *out is the packet's fate (a
// fragment's rate-limited punt, or what its tunnel kind made of it).
bool tunnelTerminate(frame& f, vrf2rib_entry& vrf, const ip_packet& ip, verdict* out);

// Kind handlers. L is the first byte after the outer IP header, port the
// tunnel interface the inner frame re-enters as. They read nothing they
// have not checked against the frame end.
verdict decapGre(frame& f, int L, int32_t port);
verdict decapIpip(frame& f, int L, int32_t port, int32_t proto);
verdict decapL3tp(frame& f, int L, int32_t port);
verdict decapTmux(frame& f, int L, int32_t port);
verdict decapL2tp(frame& f, int L, int32_t port);
verdict decapAmt(frame& f, int L, int32_t port);
verdict decapGtp(frame& f, int L, int32_t port);
// The PPP frame of L2TP and L3TP from its protocol field at h on: PPP
// control protocols are punted, the others re-enter by the PPP protocol
// table. L is the tunnel's header position for drops.
verdict deliverPpp(frame& f, int h, int32_t port, int L);
// The receive keys of an encrypted head, as the command stored them.
struct crypto_head {
    const unsigned char* encrKey;
    const unsigned char* hashKey;
    int32_t encrKeyLen;
    int32_t hashKeyLen;
    int32_t blockSize;
    int32_t tagLen;
    int32_t hashLen;
    const EVP_CIPHER* cipher;
    const EVP_MD* digest;
};

// Encrypted kinds (ESP, OpenVPN, WireGuard): ip is the outer packet, L its
// payload. Each is defined by its feature; until then a weak placeholder
// drops as not_supported.
verdict decapEsp(frame& f, const crypto_head& k, const ip_packet& ip, int L, int32_t port);
verdict decapOpenvpn(frame& f, const crypto_head& k, const ip_packet& ip, int L, int32_t port);
verdict decapWireguard(frame& f, const crypto_head& k, const ip_packet& ip, int L, int32_t port);

// Bridge tunnels: the inner Ethernet frame behind ethertype 0x6558.
verdict decapBridge(frame& f, int32_t cmd, int L, int32_t port);

// The inner frame, announced by ethertype written at pos, enters the port
// stage again as received on the tunnel interface, spending a pass.
inline verdict inner(frame& f, int32_t port, int pos, uint32_t ethertype) {
    put16(f.buf, pos, ethertype);
    return reenter(f, port, pos);
}

// A tunnel header that ends before its fields do.
inline verdict truncated(int pos) { return drop(pos, reason::truncated); }
// An inner protocol or header layout the tunnel cannot deliver.
inline verdict undeliverable(int pos) { return drop(pos, reason::tunnel); }

}  // namespace zelko
