// The test bench the forwarding, control and thread benchmarks share: the
// library started over the fake host (whose sendPack returns at once), a
// routed network with neighbours, and the synthetic table loaded through the
// command interpreter as a controller would load it.
//
//   ports 0..7    receiving ports, routed in VRF 1 (one per packet thread)
//   ports 8..15   carry the neighbours of the full table
//   port 19       the CPU port
#pragma once

#include <string>
#include <vector>

#include "bench/fib.h"
#include "zelko/zelko.h"

namespace zb {

constexpr int kPorts = 20;
constexpr int kCpu = 19;
constexpr int kVrf = 1;
constexpr int kRxPorts = 8;
constexpr int kNeighbours = 16;     // ids kFirstNeigh.., spread over ports 8..15
constexpr int kFirstNeigh = 1000;

// Library in its start-up state with the ports above and the fake host
// discarding what is sent. Safe to call again between benchmarks.
void startLibrary();

// One command line through doOneCommand on the command context.
int command(const std::string& line);

// Receiving ports and the neighbours of the full table.
void buildNetwork();

// Route command lines for a table; the routes spread over the neighbours.
std::vector<std::string> routeLines4(const std::vector<prefix4>& fib, bool del = false);
std::vector<std::string> routeLines6(const std::vector<prefix6>& fib, bool del = false);

// Runs each line; the lines are consumed (the tokeniser writes into them).
void runAll(std::vector<std::string>& lines);

// The command thread's context.
packet_context& commandContext();

// A packet thread's context; the frame buffer is at bufs[4].
void newContext(packet_context& ctx);

// Aborts with a message: a bench that does not forward measures nothing.
[[noreturn]] void fail(const std::string& why);

}  // namespace zb
