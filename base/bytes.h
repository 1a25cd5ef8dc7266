// Big-endian reads and writes of packet and wire bytes. Callers check
// bounds first. Used by the tables, the library and the host alike.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace zelko {

// Outside constant evaluation the 16- and 32-bit forms are one load or store
// and a byte swap; the byte-by-byte form is what the compiler sees at
// compile time and on a big-endian machine.
constexpr bool kSwapLoads = std::endian::native == std::endian::little;

constexpr uint32_t get8(const unsigned char* b, int pos) { return b[pos]; }
constexpr uint32_t get16(const unsigned char* b, int pos) {
    if (kSwapLoads && !std::is_constant_evaluated()) {
        uint16_t v;
        __builtin_memcpy(&v, b + pos, 2);
        return __builtin_bswap16(v);
    }
    return (uint32_t(b[pos]) << 8) | b[pos + 1];
}
constexpr uint32_t get24(const unsigned char* b, int pos) {
    return (uint32_t(b[pos]) << 16) | (uint32_t(b[pos + 1]) << 8) | b[pos + 2];
}
constexpr uint32_t get32(const unsigned char* b, int pos) {
    if (kSwapLoads && !std::is_constant_evaluated()) {
        uint32_t v;
        __builtin_memcpy(&v, b + pos, 4);
        return __builtin_bswap32(v);
    }
    return (uint32_t(b[pos]) << 24) | (uint32_t(b[pos + 1]) << 16) | (uint32_t(b[pos + 2]) << 8) |
           b[pos + 3];
}
constexpr uint64_t get64(const unsigned char* b, int pos) {
    return (uint64_t(get32(b, pos)) << 32) | get32(b, pos + 4);
}
constexpr void put8(unsigned char* b, int pos, uint32_t v) { b[pos] = uint8_t(v); }
constexpr void put16(unsigned char* b, int pos, uint32_t v) {
    if (kSwapLoads && !std::is_constant_evaluated()) {
        uint16_t w = __builtin_bswap16(uint16_t(v));
        __builtin_memcpy(b + pos, &w, 2);
        return;
    }
    b[pos] = uint8_t(v >> 8);
    b[pos + 1] = uint8_t(v);
}
constexpr void put32(unsigned char* b, int pos, uint32_t v) {
    if (kSwapLoads && !std::is_constant_evaluated()) {
        uint32_t w = __builtin_bswap32(v);
        __builtin_memcpy(b + pos, &w, 4);
        return;
    }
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
