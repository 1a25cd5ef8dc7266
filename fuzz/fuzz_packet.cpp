// One controller script and one received frame per input, through the
// command interpreter and processDataPacket with the fake host.
//
// Every input runs twice, with the frame buffer's headroom and the bytes
// after the frame (and every buffer the host hands out) filled with 0x00 the
// first time and 0xFF the second. What leaves (ports, lengths, bytes) and
// every counter must be the same both times; a difference means a header
// was read beyond the frame, or from headroom that no push wrote. Then the
// frame goes twice through processDataPacket and twice in one burst through
// processDataBurst: both must leave the same.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/harness.h"
#include "fuzz/script.h"

namespace {

zf::Outcome once(const std::vector<std::string>& lines, int port, const uint8_t* frame, size_t len, uint8_t fill) {
    zf::Harness& h = zf::harness();
    h.reset(fill);
    h.commands(lines);
    h.frame(port, frame, len, fill);
    zf::Harness::checkHost();
    return h.outcome();
}

// The frame twice, one call each, or together in one burst.
zf::Outcome twice(const std::vector<std::string>& lines, int port, const uint8_t* frame, size_t len, bool burst) {
    zf::Harness& h = zf::harness();
    h.reset(0x00);
    h.commands(lines);
    if (burst) {
        h.burst(port, frame, len, 0x00, 2);
    } else {
        h.frame(port, frame, len, 0x00);
        h.frame(port, frame, len, 0x00);
    }
    zf::Harness::checkHost();
    return h.outcome();
}

bool same(const zf::Outcome& a, const zf::Outcome& b) {
    if (a.sent.size() != b.sent.size() || a.report != b.report) return false;
    for (size_t i = 0; i < a.sent.size(); i++)
        if (a.sent[i].port != b.sent[i].port || a.sent[i].bytes != b.sent[i].bytes) return false;
    return std::memcmp(a.ports.data(), b.ports.data(), a.ports.size() * sizeof(iface_stat)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zf::harness();
    zf::Reader r{data, size};
    std::vector<std::string> lines = zf::decodeScript(r);
    // The host hands over frames of its data ports, the CPU port included.
    int port = r.byte() % 4;
    zf::Outcome a = once(lines, port, r.p, r.n, 0x00);
    zf::Outcome b = once(lines, port, r.p, r.n, 0xFF);
    if (!same(a, b)) {
        std::fprintf(stderr, "stale bytes: the outcome depends on bytes outside the frame\nscript:\n");
        for (const std::string& l : lines) std::fprintf(stderr, "  %s\n", l.c_str());
        std::fprintf(stderr, "frame on port %d: %s\nwith 00 around it:\n%s\nwith ff around it:\n%s", port,
                     zt::hex(zt::Bytes(r.p, r.p + r.n)).c_str(), zf::describe(a).c_str(), zf::describe(b).c_str());
        std::abort();
    }
    // A burst leaves what its frames leave one by one.
    zf::Outcome one = twice(lines, port, r.p, r.n, false);
    zf::Outcome both = twice(lines, port, r.p, r.n, true);
    if (!same(one, both)) {
        std::fprintf(stderr, "burst differs: two frames in one burst leave otherwise than one at a time\nscript:\n");
        for (const std::string& l : lines) std::fprintf(stderr, "  %s\n", l.c_str());
        std::fprintf(stderr, "frame on port %d: %s\none at a time:\n%s\nin a burst:\n%s", port,
                     zt::hex(zt::Bytes(r.p, r.p + r.n)).c_str(), zf::describe(one).c_str(), zf::describe(both).c_str());
        std::abort();
    }
    return 0;
}
