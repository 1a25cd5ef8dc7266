// Encryption cost per frame: the ESP (AES-128-GCM) and WireGuard
// (ChaCha20-Poly1305) builders on 1500-byte frames against the bare EVP
// calls that encrypt the same bytes with a fresh key and IV per frame, in
// one run so that the ratio is what counts (goal: at least 0.9 of raw).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>

#include "bench/rig.h"
#include "core/pipeline.h"
#include "tunnels/encap.h"
#include "ip/forward.h"

namespace {

constexpr int kPayload = 1500;
const std::string kKey16 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey32 = kKey16 + "101112131415161718191a1b1c1d1e1f";

neigh_entry* setUp(const std::string& line) {
    zb::startLibrary();
    zb::command("portvrf add 0 1");
    if (zb::command(line) != 0) zb::fail("command refused: " + line);
    neigh_entry* n = zelko::findNeigh(10);
    if (!n) zb::fail("no neighbour for: " + line);
    return n;
}

void builder(benchmark::State& state, const std::string& line) {
    neigh_entry* n = setUp(line);
    packet_context ctx{};
    zb::newContext(ctx);
    unsigned char* buf = ctx.bufs[4];
    std::memset(buf, 0x5a, ZELKO_BUF_SIZE);
    for (auto _ : state) {
        // The IPv4 packet behind its ethertype, as the IP stage hands it on.
        int ethPos = zelko::kEthPos, frameLen = 12 + 2 + kPayload, ethertype = 0x0800;
        zelko::encap e{&ctx, buf, ctx.macs, &ethPos, &frameLen, &ethertype, 0};
        if (!zelko::buildNeigh(e, *n)) zb::fail("the builder refused the frame");
        benchmark::DoNotOptimize(buf[ethPos]);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kPayload);
}

// The floor: init with key and IV, AAD, encrypt in place, finish, tag.
void raw(benchmark::State& state, const char* name, int aad) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!c || !ctx) zb::fail(std::string("no cipher ") + name);
    unsigned char key[32] = {1, 2, 3}, iv[12] = {4, 5, 6}, data[2048] = {}, tag[16];
    EVP_EncryptInit_ex2(ctx, c, key, iv, nullptr);
    uint64_t seq = 0;
    for (auto _ : state) {
        std::memcpy(iv + 4, &++seq, 8);
        int out = 0;
        EVP_EncryptInit_ex2(ctx, nullptr, key, iv, nullptr);
        if (aad) EVP_EncryptUpdate(ctx, nullptr, &out, data, aad);
        EVP_EncryptUpdate(ctx, data + 16, &out, data + 16, kPayload + 4);
        EVP_EncryptFinal_ex(ctx, data + 16 + kPayload + 4, &out);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag[0]);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kPayload);
}

const std::string kHead = "4 add 10 90 1 192.0.2.1 198.51.100.1 02:00:00:00:0e:0e 1 02:00:00:00:0e:01 ";

void espGcm(benchmark::State& s) {
    builder(s, "ipsec" + kHead + "16 16 0 aes128gcm none 0 " + kKey16 + " a1a2a3a4 4097 " + kKey16 + " a1a2a3a4");
}
void rawGcm(benchmark::State& s) { raw(s, "AES-128-GCM", 8); }
void wireguard(benchmark::State& s) {
    builder(s, "wireguard" + kHead + "51820 51821 7 " + kKey32 + " " + kKey32);
}
void rawChacha(benchmark::State& s) { raw(s, "ChaCha20-Poly1305", 0); }

// Interleaved, so that each pair shares the machine's state of the moment.
BENCHMARK(espGcm)->Name("crypto/esp_aes128gcm")->MinTime(1.0);
BENCHMARK(rawGcm)->Name("crypto/raw_aes128gcm")->MinTime(1.0);
BENCHMARK(wireguard)->Name("crypto/wireguard")->MinTime(1.0);
BENCHMARK(rawChacha)->Name("crypto/raw_chacha20poly1305")->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
