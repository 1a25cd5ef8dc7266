// The operator console: one-word commands on standard input, the interface
// counters and the tables as fixed-width columns on standard output. It
// only reads the tables; its one side effect is the exit command.
#pragma once

#include <cstdio>

#include "core/util.h"

// Row printers, one table row each on standard output. They have the shape
// of a table visitor, so hasht_walk and tree_walk can call them; the route
// printers take the VRF number as the argument, the others ignore it.
ZELKO_EXPORT void doConsoleCommand_ipv4(void* rec, int vrf);
ZELKO_EXPORT void doConsoleCommand_ipv6(void* rec, int vrf);
ZELKO_EXPORT void doConsoleCommand_neigh(void* rec, int arg);
ZELKO_EXPORT void doConsoleCommand_port(void* rec, int arg);
ZELKO_EXPORT void doConsoleCommand_vlan(void* rec, int arg);
ZELKO_EXPORT void doConsoleCommand_pppoe(void* rec, int arg);
ZELKO_EXPORT void doConsoleCommand_bridge(void* rec, int arg);
ZELKO_EXPORT void doConsoleCommand_mpls(void* rec, int arg);
ZELKO_EXPORT void doConsoleCommand_policer(void* rec, int arg);

namespace zelko {

// Acts on one console word (only its first character counts) and writes the
// answer to out. The exit command ends the process.
void consoleCommand(const char* word, FILE* out);

// Prompts on out and reads one word from in; false when no word could be
// read (end of input or an error), true after acting on it.
bool consoleStep(FILE* in, FILE* out);

// The console on any pair of streams: doMainLoop is this on stdin/stdout.
[[noreturn]] void consoleLoop(FILE* in, FILE* out);

}  // namespace zelko
