// The command interpreter: one controller line in, tokens, the action and a
// handler out.
//
// A feature adds its command word in two steps:
//   1. write the handler next to its record, e.g. in labels/mpls.cpp
//          void cmd_mylabel4(cmd_args& a) {
//              mpls_entry e{};              // every field not set stays 0
//              e.label = a.num(2);
//              ...
//              if (a.del) hasht_del(&mpls_table, &e);
//              else hasht_add(&mpls_table, &e);
//          }
//      (its declaration is already in control/handlers.h);
//   2. uncomment its row, e.g. {"mylabel4", cmd_mylabel4}, in the command
//      table of control/command.cpp (the table keeps the protocol's order
//      of words; the rows not yet written are listed there as comments).
// Handlers run on the command thread only; they are the tables' one writer.
#pragma once

#include <cstdint>

#include "control/tokens.h"
#include "zelko/zelko.h"

namespace zelko {

constexpr int kMaxTokens = ZELKO_MAX_TOKENS;

// One tokenised command line. tok[0] is the command word; every position
// up to 127 points at text (an empty text past the end of the line), so a
// handler reads a missing argument as "" and its number as 0.
struct cmd_args {
    char* tok[kMaxTokens];
    int ntok;             // tokens the line really had (1..128)
    bool del;             // tok[1] is exactly "del"; otherwise add or modify
    packet_context* ctx;  // the command thread's context, for injected frames
    bool quit;            // set by "quit": the session ends after this line

    // Token i, or "" for a position outside the table.
    const char* at(int i) const { return i >= 0 && i < kMaxTokens ? tok[i] : ""; }
    int32_t num(int i) const { return zelko::num(at(i)); }
    int64_t num64(int i) const { return zelko::num64(at(i)); }
    uint32_t ipv4(int i) const { return zelko::ipv4(at(i)); }
    void ipv6(int i, uint32_t w[4]) const { zelko::ipv6(at(i), w); }
    void ipv6(int i, int32_t w[4]) const { zelko::ipv6(at(i), w); }
    void mac(int i, unsigned char b[6]) const { zelko::mac(at(i), b); }
    int hex(int i, unsigned char* buf, int max) const { return zelko::hex(at(i), buf, max); }
    double real(int i) const { return zelko::real(at(i)); }
};

using cmd_handler = void (*)(cmd_args&);

// Splits line in place (separators and the line end become NUL) into a's
// tokens and sets its action; ctx is left null and quit false. Space, "/"
// and "_" separate, so "10.0.0.0/8" is two tokens; consecutive separators
// give empty tokens; NUL, LF or CR ends the line. A separator that would
// start a 129th token ends the line there.
void parseLine(char* line, cmd_args& a);

// The handler of a command word, or null when no word matches.
cmd_handler findCommand(const char* word);

// While held, the echo of each line is queued and written with a later
// line's (or when the queue is full), one write for a burst of lines
// instead of one per line. The command thread holds it while further lines
// are already waiting; a line run with the echo not held writes out
// everything queued before it.
void holdEcho(bool held);

// Port argument of the generic commands: valid only for a registered port.
inline bool validPort(int port) { return port >= 0 && port < dataPorts; }

}  // namespace zelko
