// Runs frames through the library on the fake host for a script that checks
// them with a decoder of its own (wire_check.py). Reads lines on standard
// input and answers on standard output:
//
//   reset                       fresh tables, ports 0..3, CPU port 3
//   cmd <command line>          one controller command
//   neigh <id> <kind> <port> <aclport> <session> <dmac> <smac> <outer dmac>
//         <outer smac> <srcPort> <trgPort>
//                               a neighbour record written directly, for the
//                               kinds whose commands belong to other features
//   inject <port> <hex frame>   one received frame
//
// After every line but reset: one "sent <port> <hex>" line per frame that
// left, in order, then "end".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tables/table.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"
#include "tunnels/neigh.h"

namespace {

std::string plainHex(const zt::Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

class Driver : public zt::Dataplane {
public:
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }
    using Dataplane::cmd;
    using Dataplane::inject;
};

void report(const std::vector<zt::Sent>& sent) {
    for (const zt::Sent& s : sent) std::cout << "sent " << s.port << ' ' << plainHex(s.bytes) << '\n';
    std::cout << "end" << std::endl;
}

void setMac(unsigned char* to, const std::string& text) {
    zt::Bytes b = zt::macBytes(text);
    if (b.size() == 6) std::memcpy(to, b.data(), 6);
}

neigh_entry readNeigh(std::istringstream& in) {
    neigh_entry n{};
    std::string dmac, smac, odmac, osmac;
    in >> n.id >> n.cmd >> n.port >> n.aclport >> n.session >> dmac >> smac >> odmac >> osmac >> n.srcPort >>
        n.trgPort;
    setMac(n.dmac, dmac);
    setMac(n.smac, smac);
    setMac(n.outerDmac, odmac);
    setMac(n.outerSmac, osmac);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Driver d;
    bool running = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "reset") {
            if (running) d.stop();
            d.start();
            running = true;
            continue;
        }
        if (!running) {
            d.start();
            running = true;
        }
        size_t before = zt::host().sent.size();
        if (word == "cmd") {
            std::string rest;
            std::getline(in >> std::ws, rest);
            d.cmd(rest);
            report({zt::host().sent.begin() + long(before), zt::host().sent.end()});
        } else if (word == "neigh") {
            zelko::add(neigh_table, readNeigh(in));
            report({});
        } else if (word == "inject") {
            int port = 0;
            std::string text;
            in >> port >> text;
            report(d.inject(port, zt::unhex(text)));
        } else if (!word.empty()) {
            std::cerr << "wire_driver: unknown line: " << line << '\n';
            return 2;
        }
    }
    if (running) d.stop();
    return 0;
}
