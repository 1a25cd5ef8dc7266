// Value readers for command tokens: every handler turns text into numbers,
// addresses, MACs and key bytes through these, so bad text has one defined
// meaning everywhere. None of them allocates, none reads past the token's
// NUL, and none is undefined for any input.
#pragma once

#include <cstdint>

namespace zelko {

// Signed decimal from the token's leading characters (leading blanks and a
// sign allowed, digits up to the first non-digit). Read as 64 bits,
// saturating at the 64-bit limits; text that is not a number reads 0.
int64_t num64(const char* t);

// The same number stored as its low 32 bits: "4294967295" and "-1" both
// give all 32 bits set, a saturated huge value too.
inline int32_t num(const char* t) { return int32_t(uint32_t(uint64_t(num64(t)))); }

// Dotted IPv4 address as one host-order word, first byte most significant,
// so that keys compare numerically. Not an address: 0.
uint32_t ipv4(const char* t);

// IPv6 address as four such words, most significant first. Not an address:
// all four words 0.
void ipv6(const char* t, uint32_t words[4]);
void ipv6(const char* t, int32_t words[4]);

// "aa:bb:cc:dd:ee:ff" into six bytes, first byte first, each field read as
// a scanf "%hhx" would (blanks, sign and 0x prefix allowed, value cut to its
// low byte). Reading stops at the first field that is not there; the bytes
// not read are left unchanged.
void mac(const char* t, unsigned char bytes[6]);

// Hex key or payload text into buf: two characters at a time, each pair
// read as "%hhx" would, until the first character of a pair is the end; an
// odd final character is read alone. A pair that holds no hex digit leaves
// its byte unchanged but still counts. Stops after max bytes, never writing
// past buf + max. Returns the number of bytes taken.
int hex(const char* t, unsigned char* buf, int max);

// Floating-point value (rates and the like) from the token's leading text,
// as strtod reads it; not a number: 0.0. Overflow gives
// +-HUGE_VAL, and "inf"/"nan" are returned as such: callers that convert
// to an integer must check isfinite first.
double real(const char* t);

}  // namespace zelko
