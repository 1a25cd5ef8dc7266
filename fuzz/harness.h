// What both fuzzers share: a library reset to start-up state per input, the
// fake host of the unit tests, and the observable outcome of a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fixture/fixture.h"

namespace zf {

// Everything a run shows to the outside: the frames the host was asked to
// send, every port counter and the full counter report (when the library
// has its counter export).
struct Outcome {
    std::vector<zt::Sent> sent;
    std::vector<iface_stat> ports;
    std::string report;
};

class Harness {
public:
    // The library in its start-up state, every buffer the host hands out
    // from now on filled with `fill`, random bytes repeatable.
    void reset(uint8_t fill);
    // Runs command lines as the command thread does.
    void commands(const std::vector<std::string>& lines);
    // Hands one received frame to the packet thread's context. Every byte
    // of the frame buffer outside the frame (headroom and tail) holds fill.
    void frame(int port, const uint8_t* data, size_t len, uint8_t fill);
    // Hands n copies of the frame to processDataBurst at once, each in a
    // buffer of its own filled with `fill` outside the frame.
    void burst(int port, const uint8_t* data, size_t len, uint8_t fill, int n);
    // The counter export's long report and every console display, read
    // against whatever the tables hold; output goes nowhere.
    void readers();
    Outcome outcome() const;
    // Aborts (a finding) when the fake host saw a call outside the contract.
    static void checkHost();

    packet_context pkt{};
    packet_context cmdc{};
};

// Once per process: library started, standard output silenced.
Harness& harness();

std::string describe(const Outcome& o);

}  // namespace zf
