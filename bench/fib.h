// A synthetic Internet routing table shared by the benchmarks.
//
// The prefix-length mix follows today's default-free tables: about 60 % of
// the IPv4 prefixes are /24, most of the rest /16 to /23, a few shorter and
// longer; IPv6 is mostly /48 with /29 to /44 behind it and a few /56 and /64,
// inside the blocks the registries hand out. Everything is deterministic from
// the seed, so two runs (and DPDK and zelko within one run) see the same
// prefixes and the same keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zb {

constexpr size_t kFib4Size = 1'000'000;
constexpr size_t kFib6Size = 200'000;
constexpr size_t kKeyCount = size_t(1) << 20;  // lookup keys per family, streamed in order

struct prefix4 {
    uint32_t addr;  // host order, bits beyond len are zero
    int len;
};

struct prefix6 {
    std::array<uint32_t, 4> addr;  // host-order words, first word most significant
    int len;
};

using key6 = std::array<uint32_t, 4>;

// Distinct prefixes in a shuffled order (as a controller would send them).
std::vector<prefix4> fib4(size_t n = kFib4Size, uint64_t seed = 4);
std::vector<prefix6> fib6(size_t n = kFib6Size, uint64_t seed = 6);

// How lookup keys are drawn.
enum class spread {
    covered,  // uniform over the addresses some prefix covers: where traffic to random hosts goes
    prefix,   // a prefix chosen uniformly, then an address inside it: every prefix as likely, deep lookups
};

std::vector<uint32_t> keys4(const std::vector<prefix4>& fib, size_t n, spread s, uint64_t seed = 44);
std::vector<key6> keys6(const std::vector<prefix6>& fib, size_t n, spread s, uint64_t seed = 66);

// Text forms for command lines: "10.1.0.0/16", "2001:db8::/32".
std::string text(const prefix4& p);
std::string text(const prefix6& p);
std::string addrText(uint32_t a);
std::string addrText(const key6& a);

// A small deterministic generator (splitmix64).
struct rng {
    uint64_t s;
    explicit rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

}  // namespace zb
