// The shared test bench: library start, network, table loading.
#include "bench/rig.h"

#include <cstdio>
#include <cstdlib>

#include "tests/fixture/fixture.h"

namespace zb {

namespace {
packet_context cmdCtx{};
bool haveCmdCtx = false;

std::string mac(int a, int b) {
    char t[20];
    std::snprintf(t, sizeof t, "02:00:00:00:%02x:%02x", a & 255, b & 255);
    return t;
}
}  // namespace

void fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(2);
}

void startLibrary() {
    zt::resetHost();
    zt::host().discard = true;
    zt::resetLibrary(kPorts, kCpu);
    if (!haveCmdCtx) {
        if (initContext(&cmdCtx) != 0) fail("no command context");
        haveCmdCtx = true;
    }
}

packet_context& commandContext() { return cmdCtx; }

int command(const std::string& line) {
    std::vector<char> b(line.begin(), line.end());
    b.push_back('\0');
    return doOneCommand(&cmdCtx, b.data());
}

void runAll(std::vector<std::string>& lines) {
    for (auto& l : lines) doOneCommand(&cmdCtx, l.data());
}

void newContext(packet_context& ctx) {
    ctx = packet_context{};
    if (initContext(&ctx) != 0 || !ctx.bufs[4]) fail("no packet context");
}

void buildNetwork() {
    for (int p = 0; p < kRxPorts; p++) command("portvrf add " + std::to_string(p) + " " + std::to_string(kVrf));
    for (int i = 0; i < kNeighbours; i++) {
        int port = kRxPorts + i % 8;
        std::string id = std::to_string(kFirstNeigh + i);
        command("portvrf add " + std::to_string(port) + " " + std::to_string(kVrf));
        command("neigh4 add " + id + " 100.64." + std::to_string(i) + ".2 " + mac(0x10 + i, 2) + " " +
                std::to_string(kVrf) + " " + mac(0x10 + i, 1) + " " + std::to_string(port));
        command("neigh6 add " + std::to_string(kFirstNeigh + 100 + i) + " fd00:" + std::to_string(i) + "::2 " +
                mac(0x10 + i, 2) + " " + std::to_string(kVrf) + " " + mac(0x10 + i, 1) + " " + std::to_string(port));
    }
}

std::vector<std::string> routeLines4(const std::vector<prefix4>& fib, bool del) {
    std::vector<std::string> out;
    out.reserve(fib.size());
    const std::string word = del ? "route4 del " : "route4 add ";
    for (size_t i = 0; i < fib.size(); i++)
        out.push_back(word + text(fib[i]) + " " + std::to_string(kFirstNeigh + int(i % kNeighbours)) + " 0.0.0.0 " +
                      std::to_string(kVrf));
    return out;
}

std::vector<std::string> routeLines6(const std::vector<prefix6>& fib, bool del) {
    std::vector<std::string> out;
    out.reserve(fib.size());
    const std::string word = del ? "route6 del " : "route6 add ";
    for (size_t i = 0; i < fib.size(); i++)
        out.push_back(word + text(fib[i]) + " " + std::to_string(kFirstNeigh + 100 + int(i % kNeighbours)) +
                      " :: " + std::to_string(kVrf));
    return out;
}

}  // namespace zb
