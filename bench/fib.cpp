// The synthetic routing table: prefix-length mix, placement and lookup keys.
#include "bench/fib.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

namespace zb {

namespace {

using u128 = unsigned __int128;

// Prefixes per length in a table of one million (IPv4) and two hundred
// thousand (IPv6); the most common length takes what the others leave.
struct share {
    int len;
    size_t count;
};
constexpr share kMix4[] = {
    {8, 20},      {9, 15},      {10, 40},     {11, 100},    {12, 300},    {13, 600},   {14, 1100},
    {15, 1900},   {16, 13500},  {17, 8000},   {18, 13500},  {19, 25000},  {20, 42000}, {21, 46000},
    {22, 115000}, {23, 95000},  {25, 300},    {26, 300},    {27, 200},    {28, 200},   {29, 300},
    {30, 300},    {31, 50},     {32, 350},
};
constexpr int kMain4 = 24;
constexpr size_t kScale4 = 1'000'000;

constexpr share kMix6[] = {
    {20, 10},    {24, 30},    {28, 100},  {29, 5000}, {30, 800},   {31, 500},  {32, 28000},
    {33, 2500},  {34, 2500},  {35, 1500}, {36, 8000}, {37, 1500},  {38, 2500}, {39, 1500},
    {40, 14000}, {41, 1000},  {42, 2500}, {43, 1000}, {44, 17000}, {45, 2000}, {46, 6000},
    {47, 5000},  {52, 300},   {56, 2500}, {60, 200},  {64, 1500},
};
constexpr int kMain6 = 48;
constexpr size_t kScale6 = 200'000;

// Registry blocks IPv6 prefixes are drawn from: top 16 bits, bits fixed, weight.
struct block {
    uint32_t top;
    int bits;
    int weight;
};
constexpr block kBlocks6[] = {
    {0x2001, 16, 15}, {0x2400, 12, 25}, {0x2600, 12, 20}, {0x2800, 12, 8}, {0x2a00, 12, 30}, {0x2c00, 12, 2},
};

template <size_t N>
std::vector<int> lengths(const share (&mix)[N], int main, size_t scale, size_t n, rng& r) {
    std::vector<int> out;
    out.reserve(n);
    for (const share& s : mix) {
        size_t c = s.count * n / scale;
        out.insert(out.end(), c, s.len);
    }
    if (out.size() > n) out.resize(n);
    out.insert(out.end(), n - out.size(), main);
    for (size_t i = out.size(); i > 1; i--) std::swap(out[i - 1], out[r.below(i)]);
    return out;
}

uint32_t mask4(int len) { return len ? ~uint32_t(0) << (32 - len) : 0; }
u128 mask6(int len) { return len ? ~u128(0) << (128 - len) : 0; }

u128 toWide(const std::array<uint32_t, 4>& a) {
    return (u128(a[0]) << 96) | (u128(a[1]) << 64) | (u128(a[2]) << 32) | a[3];
}
std::array<uint32_t, 4> fromWide(u128 v) {
    return {uint32_t(v >> 96), uint32_t(v >> 64), uint32_t(v >> 32), uint32_t(v)};
}

struct wideHash {
    size_t operator()(const std::pair<u128, int>& k) const {
        uint64_t h = uint64_t(k.first) ^ uint64_t(k.first >> 64) * 0x9E3779B97F4A7C15ull;
        return size_t(h ^ (uint64_t(k.second) << 56));
    }
};

// Disjoint covered ranges [start, start + size), with the running total of
// sizes in front of each, so that a uniform draw over the total maps to an
// address by one binary search.
template <class A>
struct coverage {
    std::vector<A> start, before;
    A total = 0;

    explicit coverage(std::vector<std::pair<A, A>> ranges) {  // (first, last) inclusive
        std::sort(ranges.begin(), ranges.end());
        for (size_t i = 0; i < ranges.size();) {
            A lo = ranges[i].first, hi = ranges[i].second;
            size_t j = i + 1;
            while (j < ranges.size() && ranges[j].first <= hi) hi = std::max(hi, ranges[j++].second);
            start.push_back(lo);
            before.push_back(total);
            total += hi - lo + 1;
            i = j;
        }
    }
    A at(A off) const {
        size_t i = size_t(std::upper_bound(before.begin(), before.end(), off) - before.begin()) - 1;
        return start[i] + (off - before[i]);
    }
};

u128 random128(rng& r) { return (u128(r.next()) << 64) | r.next(); }

}  // namespace

std::vector<prefix4> fib4(size_t n, uint64_t seed) {
    rng r(seed);
    std::vector<int> lens = lengths(kMix4, kMain4, kScale4, n, r);
    std::unordered_set<uint64_t> seen;
    seen.reserve(n * 2);
    std::vector<prefix4> out;
    out.reserve(n);
    for (int len : lens) {
        for (;;) {
            // Unicast space outside 0/8, 127/8 and the multicast and reserved top.
            uint32_t a = uint32_t(r.next()) & mask4(len);
            uint32_t first = a >> 24;
            if (first == 0 || first == 127 || first >= 224) continue;
            if (seen.insert(uint64_t(a) << 8 | uint64_t(len)).second) {
                out.push_back({a, len});
                break;
            }
        }
    }
    return out;
}

std::vector<prefix6> fib6(size_t n, uint64_t seed) {
    rng r(seed);
    std::vector<int> lens = lengths(kMix6, kMain6, kScale6, n, r);
    int weights = 0;
    for (const block& b : kBlocks6) weights += b.weight;
    std::unordered_set<std::pair<u128, int>, wideHash> seen;
    seen.reserve(n * 2);
    std::vector<prefix6> out;
    out.reserve(n);
    for (int len : lens) {
        for (;;) {
            int w = int(r.below(uint64_t(weights)));
            const block* b = kBlocks6;
            while (w >= b->weight) w -= (b++)->weight;
            u128 top = u128(b->top) << 112;
            u128 a = ((random128(r) & ~mask6(b->bits)) | (top & mask6(b->bits))) & mask6(len);
            if (seen.insert({a, len}).second) {
                out.push_back({fromWide(a), len});
                break;
            }
        }
    }
    return out;
}

std::vector<uint32_t> keys4(const std::vector<prefix4>& fib, size_t n, spread s, uint64_t seed) {
    rng r(seed);
    std::vector<uint32_t> out(n);
    if (s == spread::prefix) {
        for (auto& k : out) {
            const prefix4& p = fib[r.below(fib.size())];
            k = p.addr | (uint32_t(r.next()) & ~mask4(p.len));
        }
        return out;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(fib.size());
    for (const prefix4& p : fib) ranges.push_back({p.addr, uint64_t(p.addr) + (~mask4(p.len))});
    coverage<uint64_t> c(std::move(ranges));
    for (auto& k : out) k = uint32_t(c.at(r.below(c.total)));
    return out;
}

std::vector<key6> keys6(const std::vector<prefix6>& fib, size_t n, spread s, uint64_t seed) {
    rng r(seed);
    std::vector<key6> out(n);
    if (s == spread::prefix) {
        for (auto& k : out) {
            const prefix6& p = fib[r.below(fib.size())];
            k = fromWide(toWide(p.addr) | (random128(r) & ~mask6(p.len)));
        }
        return out;
    }
    std::vector<std::pair<u128, u128>> ranges;
    ranges.reserve(fib.size());
    for (const prefix6& p : fib) ranges.push_back({toWide(p.addr), toWide(p.addr) | ~mask6(p.len)});
    coverage<u128> c(std::move(ranges));
    for (auto& k : out) k = fromWide(c.at(random128(r) % c.total));
    return out;
}

std::string addrText(uint32_t a) {
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

std::string addrText(const key6& a) {
    char b[48];
    std::snprintf(b, sizeof b, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] >> 16, a[0] & 0xFFFF, a[1] >> 16, a[1] & 0xFFFF,
                  a[2] >> 16, a[2] & 0xFFFF, a[3] >> 16, a[3] & 0xFFFF);
    return b;
}

std::string text(const prefix4& p) { return addrText(p.addr) + "/" + std::to_string(p.len); }
std::string text(const prefix6& p) { return addrText(p.addr) + "/" + std::to_string(p.len); }

}  // namespace zb
