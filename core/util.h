// Small shared helpers of the library: big-endian packet access, relaxed
// shared-field access, and the fatal exit. Everything here is inline and
// internal; nothing is exported.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "zelko/zelko.h"

#define ZELKO_EXPORT extern "C" __attribute__((visibility("default")))

namespace zelko {

// ---- big-endian reads and writes; callers check bounds first ----------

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

// ---- fields shared between the command thread and readers -------------
// Relaxed atomics compile to plain moves on x86 and tell the memory model
// (and ThreadSanitizer) that the race is intended.

template <class T>
inline T rd(const T& x) {
    return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_relaxed);
}
template <class T, class V>
inline void wr(T& x, V v) {
    std::atomic_ref<T>(x).store(T(v), std::memory_order_relaxed);
}
// Publish a pointer after the memory it points to is fully written.
template <class T>
inline void publish(T*& p, T* v) {
    std::atomic_ref<T*>(p).store(v, std::memory_order_release);
}
template <class T>
inline T* acquire(T* const& p) {
    return std::atomic_ref<T*>(const_cast<T*&>(p)).load(std::memory_order_acquire);
}
// Counters: load-add-store, no locked instruction; lost updates between
// threads are accepted.
template <class T, class V>
inline void bump(T& c, V v) {
    std::atomic_ref<T> r(c);
    r.store(r.load(std::memory_order_relaxed) + T(v), std::memory_order_relaxed);
}
// Count one frame of len bytes in a (pack, byte) table-entry pair.
inline void count(int64_t& pack, int64_t& byte, int len) {
    bump(pack, 1);
    bump(byte, len);
}
// Count one frame in a (byte, pack) port pair.
inline void count(iface_pair& p, int len) {
    bump(p.pack, 1);
    bump(p.byte, len);
}

// The ports the reports and the console go through: dataPorts, kept
// within the per-port name and counter arrays.
inline int dataPortCount() {
    int n = rd(dataPorts);
    return n < 0 ? 0 : n > ZELKO_MAX_PORTS ? ZELKO_MAX_PORTS : n;
}

// Ends the process: message, the system's error text, failure status.
[[noreturn]] void fatal(const char* msg);

// Before the process ends: standard output and error, where they are
// pipes, become private non-blocking openings of the same pipes, so what is
// left to write cannot wait for a reader that never comes.
void unblockStdStreams();

}  // namespace zelko
