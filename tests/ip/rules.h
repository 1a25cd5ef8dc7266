// Access-list rules as the controller writes them, for the service tests.
#pragma once

#include <string>

namespace zt {

// One rule's tokens from seq on; fields left out match anything.
struct Rule {
    int seq = 10;
    std::string act = "permit";
    int proto = 0, protoMask = 0;
    std::string src = "", srcMask = "", dst = "", dstMask = "";
    int sport = 0, sportMask = 0, dport = 0, dportMask = 0;
    int tos = 0, tosMask = 0, flow = 0, flowMask = 0, sgt = 0, sgtMask = 0;

    std::string text(bool v6) const {
        auto a = [&](const std::string& s) { return s.empty() ? std::string(v6 ? "::" : "0.0.0.0") : s; };
        auto n = [](int v) { return std::to_string(v); };
        return n(seq) + " " + act + " " + n(proto) + " " + n(protoMask) + " " + a(src) + " " + a(srcMask) + " " +
               a(dst) + " " + a(dstMask) + " " + n(sport) + " " + n(sportMask) + " " + n(dport) + " " +
               n(dportMask) + " " + n(tos) + " " + n(tosMask) + " " + n(flow) + " " + n(flowMask) + " " + n(sgt) +
               " " + n(sgtMask);
    }
    std::string v4() const { return text(false); }
    std::string v6() const { return text(true); }
};

// Rules of one protocol, or of one protocol and destination port.
inline Rule proto(int seq, const char* act, int p) { return Rule{.seq = seq, .act = act, .proto = p, .protoMask = 255}; }
inline Rule toPort(int seq, const char* act, int p, int port) {
    return Rule{.seq = seq, .act = act, .proto = p, .protoMask = 255, .dport = port, .dportMask = 65535};
}
inline Rule any(int seq, const char* act) { return Rule{.seq = seq, .act = act}; }

}  // namespace zt
