// Big-endian reads and writes of packet and wire bytes. Callers check
// bounds first. Used by the tables, the library and the host alike.
#pragma once

#include <cstdint>

namespace zelko {

constexpr uint32_t get8(const unsigned char* b, int pos) { return b[pos]; }
constexpr uint32_t get16(const unsigned char* b, int pos) {
    return (uint32_t(b[pos]) << 8) | b[pos + 1];
}
constexpr uint32_t get24(const unsigned char* b, int pos) {
    return (uint32_t(b[pos]) << 16) | (uint32_t(b[pos + 1]) << 8) | b[pos + 2];
}
constexpr uint32_t get32(const unsigned char* b, int pos) {
    return (uint32_t(b[pos]) << 24) | (uint32_t(b[pos + 1]) << 16) | (uint32_t(b[pos + 2]) << 8) |
           b[pos + 3];
}
constexpr uint64_t get64(const unsigned char* b, int pos) {
    return (uint64_t(get32(b, pos)) << 32) | get32(b, pos + 4);
}
constexpr void put8(unsigned char* b, int pos, uint32_t v) { b[pos] = uint8_t(v); }
constexpr void put16(unsigned char* b, int pos, uint32_t v) {
    b[pos] = uint8_t(v >> 8);
    b[pos + 1] = uint8_t(v);
}
constexpr void put32(unsigned char* b, int pos, uint32_t v) {
    b[pos] = uint8_t(v >> 24);
    b[pos + 1] = uint8_t(v >> 16);
    b[pos + 2] = uint8_t(v >> 8);
    b[pos + 3] = uint8_t(v);
}
constexpr void put64(unsigned char* b, int pos, uint64_t v) {
    put32(b, pos, uint32_t(v >> 32));
    put32(b, pos + 4, uint32_t(v));
}

}  // namespace zelko
