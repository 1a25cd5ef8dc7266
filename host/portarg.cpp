// Parsing of the PORT arguments.
#include <net/if.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "host/ports.h"

namespace zhost {

namespace {

// Port names go into "portname N NAME" lines and console columns, so they
// must be one printable word.
bool goodName(const std::string& n) {
    // An empty name, as in "=raw:eth0", is refused here; it does not fall back to the default
    // name.
    if (n.empty() || n.size() > 64) return false;
    // The characters are taken as unsigned because isgraph is undefined for the negative values a
    // plain char may hold.
    for (unsigned char c : n)
        if (!std::isgraph(c)) return false;
    return true;
}

bool goodIfname(const std::string& n) {
    // IFNAMSIZ counts the closing NUL, so the longest name accepted is one character shorter.
    if (n.empty() || n.size() >= IFNAMSIZ) return false;
    for (unsigned char c : n)
        if (!std::isgraph(c) || c == '/' || c == ':') return false;
    return true;
}

}  // namespace

// Strips the optional name, then tries each kind's prefix in turn. Only the syntax is checked
// here; a missing interface or file shows up when the port is opened. After a failure, out may be
// partly filled.
bool parsePortArg(const std::string& arg, int index, PortConfig& out, std::string& err) {
    out = PortConfig{};
    out.text = arg;
    std::string rest = arg;
    // NAME= only when the '=' comes before the kind's ':'.
    size_t eq = rest.find('='), colon = rest.find(':');
    // In "up=udp:..." the '=' at 2 precedes the ':' at 6, so the name is "up". In "pcap:a=b.pcap"
    // it comes after the ':' and stays part of the path.
    if (eq != std::string::npos && (colon == std::string::npos || eq < colon)) {
        out.name = rest.substr(0, eq);
        rest = rest.substr(eq + 1);
        if (!goodName(out.name)) return err = "bad port name '" + out.name + "'", false;
    }
    if (rest.rfind("udp:", 0) == 0) {
        out.kind = PortKind::udp;
        if (!parseUdpPair(rest.substr(4), out.local, out.remote, err)) return false;
        if (out.name.empty()) out.name = "udp" + std::to_string(index);
        return true;
    }
    if (rest.rfind("raw:", 0) == 0) {
        out.kind = PortKind::raw;
        out.ifname = rest.substr(4);
        if (!goodIfname(out.ifname)) return err = "bad interface name '" + out.ifname + "'", false;
        if (out.name.empty()) out.name = out.ifname;
        return true;
    }
    if (rest.rfind("xdp:", 0) == 0) {
        out.kind = PortKind::xdp;
        std::string where = rest.substr(4);
        size_t qc = where.find(':');
        // Without a second ':' qc is npos, so substr takes the whole rest and queue keeps its -1.
        out.ifname = where.substr(0, qc);
        if (!goodIfname(out.ifname)) return err = "bad interface name '" + out.ifname + "'", false;
        if (qc != std::string::npos) {
            std::string q = where.substr(qc + 1);
            // At most four digits get through, so stoi below can neither throw nor overflow.
            if (q.empty() || q.size() > 4 || q.find_first_not_of("0123456789") != std::string::npos)
                return err = "bad queue '" + q + "' (a number from 0 to 9999)", false;
            out.queue = std::stoi(q);
        }
        if (out.name.empty()) out.name = out.ifname;
        return true;
    }
    if (rest.rfind("pcap:", 0) == 0) {
        // The first ':' ends the input file, so neither path may hold one.
        out.kind = PortKind::pcap;
        std::string where = rest.substr(5);
        size_t c = where.find(':');
        // "pcap::out.pcap" leaves inPath empty, which makes a port that only writes.
        out.inPath = where.substr(0, c);
        if (c != std::string::npos) {
            out.outPath = where.substr(c + 1);
            if (out.outPath.empty()) return err = "empty output file after ':'", false;
            if (out.outPath.find(':') != std::string::npos)
                return err = "more than two files (pcap:IN[:OUT], the first ':' ends IN)", false;
        }
        if (out.inPath.empty() && out.outPath.empty()) return err = "no input or output file", false;
        if (out.name.empty()) out.name = "pcap" + std::to_string(index);
        return true;
    }
    err = "unknown port kind (expected udp:, raw:, xdp: or pcap:)";
    return false;
}

// Starts at the EtherType behind the two MAC addresses and skips up to two 4-byte tags, giving 14,
// 18 or 22. For a frame cut short the result can exceed len.
int macHeaderLen(const unsigned char* frame, int len) {
    int pos = 12;
    for (int tags = 0; tags < 2 && pos + 2 <= len; tags++) {
        unsigned t = unsigned(frame[pos]) << 8 | frame[pos + 1];
        if (t != 0x8100 && t != 0x88A8) break;
        pos += 4;
    }
    return pos + 2;
}

void appendLine(char* buf, int32_t* len, const char* prefix, const char* fmt, ...) {
    const int limit = ZELKO_STATS_BUF - 128;
    int at = *len;
    if (at < 0 || at >= limit) return;
    char body[256];
    va_list ap;
    va_start(ap, fmt);
    int bl = std::vsnprintf(body, sizeof body, fmt, ap);
    va_end(ap);
    // A body of 256 characters or more is dropped whole, never cut.
    if (bl < 0 || bl >= int(sizeof body)) return;
    int need = std::snprintf(nullptr, 0, "%s%s\r\n", prefix, body);
    // need leaves out the NUL, hence the extra 1.
    if (need < 0 || at + need + 1 > limit) return;
    // The NUL lands at the new *len, where the next line overwrites it.
    std::snprintf(buf + at, size_t(limit - at), "%s%s\r\n", prefix, body);
    *len = at + need;
}

}  // namespace zhost
