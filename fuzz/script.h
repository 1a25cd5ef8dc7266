// The fuzzers' command scripts: a compact binary form that every mutation
// turns into another plausible controller script.
//
// A script is a few lines; each line is a command word picked by index from
// the protocol's full word list (words still without a handler are ignored
// by the interpreter, and start working here the day their handler lands)
// and a handful of tokens, each picked from a pool of values that fit the
// fuzzers' frames (their addresses, MACs, ports, neighbour ids, key texts)
// or spelled out as a number, address, MAC, hex text or raw literal.
//
//   script := count line*            count % (kMaxLines + 1) lines
//   line   := word ntok token*       word % 176, ntok % (kMaxArgs + 1)
//   token  := 0..31                  that decimal number
//           | 32..0xF9               kPool[code - 32] (wraps around the pool)
//           | 0xFA m6                MAC from 6 bytes
//           | 0xFB a16               IPv6 address from 16 bytes
//           | 0xFC a4                IPv4 address from 4 bytes
//           | 0xFD len bytes         hex text of len % 64 bytes
//           | 0xFE n4                signed decimal of a big-endian word
//           | 0xFF len bytes         the bytes themselves (up to 255)
//
// The input runs out gracefully anywhere: what is missing reads as nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zf {

constexpr int kMaxLines = 16;
constexpr int kMaxArgs = 31;

extern const char* const kWords[];
extern const int kWordCount;
extern const char* const kPool[];
extern const int kPoolCount;

// A cursor over the fuzzer's bytes; reads past the end give 0.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    std::vector<uint8_t> take(size_t k) {
        if (k > n) k = n;
        std::vector<uint8_t> out(p, p + k);
        p += k;
        n -= k;
        return out;
    }
};

// Decodes one script, leaving the reader after it.
std::vector<std::string> decodeScript(Reader& r);

// The other direction, for writing seeds: each line of text becomes the
// shortest encoding of its words. Lines must start with a known word.
bool encodeScript(const std::vector<std::string>& lines, std::vector<uint8_t>& out, std::string& error);

// The controller may ask packout and neighout for billions of copies; that
// is a slow command, not a fault. Caps their count token at a few, so the
// fuzzers spend their time elsewhere. Works on a raw line as well.
void tameLine(std::string& line);

}  // namespace zf
