// Tunnel termination: the flow of a packet to one of our addresses is
// looked up in its VRF's tunnel heads; a hit is counted and taken apart by
// its kind, and the inner frame goes round the port stage again as
// received on the tunnel interface.
#include "tunnels/tunnel.h"

#include "ip/forward.h"
#include "ip/route.h"
#include "ip/services.h"
#include "tables/table.h"
#include "tunnels/decap.h"

namespace zelko {

namespace {

template <class T>
crypto_head keysOf(const T& t) {
    return {t.encrKey,        t.hashKey,       rd(t.encrKeyLen), rd(t.hashKeyLen), rd(t.blockSize),
            rd(t.tagLen),     rd(t.hashLen),   rd(t.cipher),     rd(t.digest)};
}

template <class T>
verdict decapsulate(frame& f, T& t, const ip_packet& ip) {
    // Fragments are the controller's to reassemble; the tunnel has not seen them.
    if (ip.frag) return puntLimited();
    count(&t, t.pack, t.byte, f.frameLen);
    const int32_t port = rd(t.aclport);
    const int L = ip.q;
    switch (const int32_t cmd = rd(t.cmd)) {
    case kTunGre:
        return decapGre(f, L, port);
    case kTunIpip:
        return decapIpip(f, L, port, ip.proto);
    case kTunL3tp:
        return decapL3tp(f, L, port);
    case kTunTmux:
        return decapTmux(f, L, port);
    case kTunL2tp:
        return decapL2tp(f, L, port);
    case kTunAmt:
        return decapAmt(f, L, port);
    case kTunGtp:
        return decapGtp(f, L, port);
    case kTunVxlan:
    case kTunPckoudp:
    case kTunEtherip:
    case kTunEoip:
    case kTunSreth:
        return decapBridge(f, cmd, L, port);
    case kTunEsp:
        return decapEsp(f, keysOf(t), ip, L, port);
    case kTunOpenvpn:
        return decapOpenvpn(f, keysOf(t), ip, L, port);
    case kTunWireguard:
        return decapWireguard(f, keysOf(t), ip, L, port);
    default:
        return drop(L, reason::tunnel);
    }
}

}  // namespace

bool tunnelTerminate(frame& f, vrf2rib_entry& vrf, const ip_packet& ip, verdict* out) {
    if (ip.v6) {
        int32_t key[kTunnel6Key];
        key[0] = ip.sport;
        key[1] = ip.dport;
        for (int i = 0; i < 4; i++) {
            key[2 + i] = int32_t(ip.src[i]);
            key[6 + i] = int32_t(ip.dst[i]);
        }
        key[10] = ip.proto;
        auto* t = static_cast<tunnel6_entry*>(lookup(vrf.tunnels, key));
        if (!t) return false;
        *out = decapsulate(f, *t, ip);
        return true;
    }
    int32_t key[kTunnel4Key] = {ip.sport, ip.dport, int32_t(ip.src[0]), int32_t(ip.dst[0]), ip.proto};
    auto* t = static_cast<tunnel4_entry*>(lookup(vrf.tunnels, key));
    if (!t) return false;
    *out = decapsulate(f, *t, ip);
    return true;
}

[[gnu::weak]] verdict decapEsp(frame&, const crypto_head&, const ip_packet&, int L, int32_t) {
    return drop(L, reason::not_supported);
}
[[gnu::weak]] verdict decapOpenvpn(frame&, const crypto_head&, const ip_packet&, int L, int32_t) {
    return drop(L, reason::not_supported);
}
[[gnu::weak]] verdict decapWireguard(frame&, const crypto_head&, const ip_packet&, int L, int32_t) {
    return drop(L, reason::not_supported);
}

verdict svc_tunnel(frame& f, vrf2rib_entry& vrf, ip_packet& ip) {
    verdict v;
    return tunnelTerminate(f, vrf, ip, &v) ? v : proceed();
}

}  // namespace zelko
