// Address texts of the command line: "HOST:PORT", "[V6]:PORT" and the UDP
// port form "LOCAL_IP:LOCAL_PORT:REMOTE_IP:REMOTE_PORT". Shared by zelko
// and zelkoctl; header-only so both stay free of each other's objects.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace zhost {

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::string text;  // as the user wrote it, for messages
    int family() const { return addr.ss_family; }
};

// Splits off one address at the front of s: "[v6]" or everything up to the
// next ':'. On success s is left after the address and its ':' (if any).
inline bool takeAddress(std::string& s, std::string& out) {
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) return false;
        out = s.substr(1, close - 1);
        s = s.substr(close + 1);
        if (!s.empty()) {
            if (s[0] != ':') return false;
            s = s.substr(1);
        }
        return true;
    }
    size_t colon = s.find(':');
    out = s.substr(0, colon);
    s = colon == std::string::npos ? std::string() : s.substr(colon + 1);
    return true;
}

// A port number 1..65535 at the front of s, up to the next ':' or the end.
inline bool takePort(std::string& s, int& port) {
    size_t colon = s.find(':');
    std::string num = s.substr(0, colon);
    if (num.empty() || num.size() > 5) return false;
    int v = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = v;
    s = colon == std::string::npos ? std::string() : s.substr(colon + 1);
    return true;
}

// A numeric IPv4 or IPv6 address and a port into an endpoint.
inline bool numericEndpoint(const std::string& ip, int port, Endpoint& ep) {
    ep = Endpoint{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        ep.len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        ep.len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    ep.text = (ep.family() == AF_INET6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    return true;
}

// "LOCAL_IP:LOCAL_PORT:REMOTE_IP:REMOTE_PORT", IPv6 addresses in brackets.
// Both ends must be of one address family.
inline bool parseUdpPair(std::string s, Endpoint& local, Endpoint& remote, std::string& err) {
    std::string lip, rip;
    int lport = 0, rport = 0;
    if (!takeAddress(s, lip) || lip.empty()) return err = "bad local address", false;
    if (!takePort(s, lport)) return err = "bad local port", false;
    if (!takeAddress(s, rip) || rip.empty()) return err = "bad remote address", false;
    if (!takePort(s, rport) || !s.empty()) return err = "bad remote port", false;
    if (!numericEndpoint(lip, lport, local)) return err = "bad local address '" + lip + "'", false;
    if (!numericEndpoint(rip, rport, remote)) return err = "bad remote address '" + rip + "'", false;
    if (local.family() != remote.family()) return err = "local and remote address families differ", false;
    return true;
}

// "HOST:PORT" or "[V6]:PORT"; HOST may be a name (resolved now).
inline bool parseHostPort(std::string s, Endpoint& ep, std::string& err) {
    std::string orig = s, host;
    int port = 0;
    if (!takeAddress(s, host) || host.empty()) return err = "bad address '" + orig + "'", false;
    if (!takePort(s, port) || !s.empty()) return err = "bad port in '" + orig + "'", false;
    if (numericEndpoint(host, port, ep)) return true;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return err = "cannot resolve '" + host + "': " + gai_strerror(rc), false;
    ep = Endpoint{};
    std::memcpy(&ep.addr, res->ai_addr, res->ai_addrlen);
    ep.len = res->ai_addrlen;
    if (ep.family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port = htons(uint16_t(port));
    else
        reinterpret_cast<sockaddr_in6*>(&ep.addr)->sin6_port = htons(uint16_t(port));
    ep.text = orig;
    freeaddrinfo(res);
    return true;
}

}  // namespace zhost
