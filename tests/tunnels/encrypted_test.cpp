// ESP, OpenVPN and WireGuard tunnels and MACsec ports on the packet path:
// the wire layout each builds, a round trip through the router's own
// receiving side, and the frames each refuses (bad tag or ICV, replay,
// short), with their counters and the nonce rules under modify.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/drops.h"
#include "core/port.h"
#include "tables/table.h"
#include "tests/ip/ip_fixture.h"
#include "tunnels/crypto.h"
#include "tunnels/keyreg.h"
#include "tunnels/tunnel.h"

namespace {

using zt::Bytes;
using zt::Frame;
using zt::hex;
using zt::unhex;

const std::string kPeerMac = "02:00:00:00:0e:0e";
const std::string kOutMac = "02:00:00:00:0e:01";
constexpr int kFarPort = 2;
constexpr int kCpu = 3;

const std::string kKey16 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey32 = kKey16 + "101112131415161718191a1b1c1d1e1f";
const std::string kAuth20 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";

struct Family {
    const char* name;
    bool v6;
    std::string local, far;
};
const Family kV4{"IPv4 outer", false, "192.0.2.1", "198.51.100.1"};
const Family kV6{"IPv6 outer", true, "2001:db8:f::1", "2001:db8:e::1"};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint32_t word(const Bytes& b, size_t i) {
    return uint32_t(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
}

// An encrypted kind as a command: the tokens after the head. Receive and
// send keys are the same, so the router can read back what it sent.
struct Kind {
    const char* name;
    std::string word;
    std::string tokens;
    int proto;
    bool replayWindow;
};
const Kind kKinds[] = {
    {"ESP AES-128-GCM", "ipsec", "16 16 0 aes128gcm none 0 " + kKey16 + " a1a2a3a4 4097 " + kKey16 + " a1a2a3a4", 50,
     true},
    {"ESP AES-256-CBC + HMAC-SHA1-96", "ipsec",
     "16 0 12 aes256cbc sha1 0 " + kKey32 + " " + kAuth20 + " 4097 " + kKey32 + " " + kAuth20, 50, true},
    {"ESP 3DES + HMAC-MD5", "ipsec", "8 0 12 3des md5 0 " + kKey32 + " " + kAuth20 + " 7 " + kKey32 + " " + kAuth20,
     50, true},
    {"ESP AES-192-CTR + HMAC-SHA-512", "ipsec",
     "16 0 32 aes192ctr sha512 0 " + kKey32 + " " + kAuth20 + " 7 " + kKey32 + " " + kAuth20, 50, true},
    {"ESP AES-256-GCM, 12-byte tag", "ipsec",
     "16 12 0 aes256gcm none 0 " + kKey32 + " a1a2a3a4 7 " + kKey32 + " a1a2a3a4", 50, true},
    {"ESP Blowfish + HMAC-SHA-256 (legacy provider)", "ipsec",
     "8 0 16 blowfish sha256 0 " + kKey16 + " " + kAuth20 + " 7 " + kKey16 + " " + kAuth20, 50, true},
    {"ESP AES-128-CFB + HMAC-SHA3-256", "ipsec",
     "16 0 32 aes128cfb sha3256 0 " + kKey16 + " " + kAuth20 + " 7 " + kKey16 + " " + kAuth20, 50, true},
    {"OpenVPN AES-256-CBC + SHA-256", "openvpn", "5000 5001 42 16 32 aes256cbc sha256 " + kKey32 + " " + kAuth20, 17,
     false},
    {"WireGuard", "wireguard", "51820 51821 305419896 " + kKey32 + " " + kKey32, 17, true},
};

class Encrypted : public zt::IpNet {
protected:
    void SetUp() override {
        IpNet::SetUp();
        // The tunnel interface 90 routes in VRF 2, so what comes out of the
        // tunnel goes to neighbour 100 on port 1 instead of back in.
        cmds({"portvrf add 90 2", "myaddr4 add 192.0.2.1/32 0 1", "myaddr6 add 2001:db8:f::1/128 0 1",
              "route4 add 10.9.0.0/16 10 0.0.0.0 1", "route6 add 2001:db8:9::/48 10 :: 1",
              "route4 add 10.9.0.0/16 100 0.0.0.0 2", "route6 add 2001:db8:9::/48 101 :: 2"});
    }

    static std::string head(const std::string& word, const Family& fam, const char* verb = "add") {
        return word + (fam.v6 ? "6 " : "4 ") + verb + " 10 90 2 " + fam.local + " " + fam.far + " " + kPeerMac +
               " 1 " + kOutMac + " ";
    }

    static Bytes packet(bool v6, int ttl, int payload = 11) {
        Frame f;
        if (v6) f.ipv6("2001:db8:5::1", "2001:db8:9::2", ttl);
        else f.ipv4("10.5.0.1", "10.9.0.2", ttl);
        return f.udp(4000, 5000).payload(Bytes(size_t(payload), 0x5a)).bytes();
    }

    Bytes sendInto(bool innerV6, int payload = 11) {
        auto sent = inject(0, cat({Frame().eth(zt::kOurMac, zt::kRxMac, innerV6 ? 0x86DD : 0x0800).bytes(),
                                   packet(innerV6, 64, payload)}));
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return {};
        EXPECT_EQ(sent[0].port, kFarPort);
        return sent[0].bytes;
    }

    // What the far end would send back if it echoed our packet: outer
    // addresses and UDP ports swapped (neither is covered by the ciphers).
    static Bytes turnAround(Bytes b, bool v6) {
        const size_t ip = 14, addr = v6 ? 8 : 12, w = v6 ? 16 : 4;
        for (size_t i = 0; i < w; i++) std::swap(b[ip + addr + i], b[ip + addr + w + i]);
        const size_t l4 = ip + (v6 ? 40 : 20);
        if (b[ip + (v6 ? 6 : 9)] == 17)
            for (size_t i = 0; i < 2; i++) std::swap(b[l4 + i], b[l4 + 2 + i]);
        return b;
    }

    static int64_t drops(int port, zelko::reason why) { return zelko::dropCount(port, why).pack; }
    static neigh_entry* n10() { return zelko::findNeigh(10); }
};

TEST_F(Encrypted, EachKindReadsBackWhatItSentAndRefusesAlteredOrReplayedPackets) {
    for (const Family& fam : {kV4, kV6}) {
        for (const Kind& k : kKinds) {
            for (bool innerV6 : {false, true}) {
                SCOPED_TRACE(std::string(k.name) + ", " + fam.name + (innerV6 ? ", IPv6 inside" : ", IPv4 inside"));
                ASSERT_EQ(cmd(head(k.word, fam) + k.tokens), 0);
                Bytes out = sendInto(innerV6);
                ASSERT_FALSE(out.empty());
                EXPECT_EQ(out[14 + (fam.v6 ? 6 : 9)], k.proto);
                // The plaintext is not on the wire.
                Bytes plain = packet(innerV6, 63);
                EXPECT_EQ(std::search(out.begin(), out.end(), plain.begin() + 8, plain.end()), out.end());

                Bytes back = turnAround(out, fam.v6);
                auto got = inject(kFarPort, back);
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].port, 1);
                EXPECT_EQ(hex(got[0].bytes),
                          hex(cat({tx1(innerV6 ? 0x86DD : 0x0800).bytes(), packet(innerV6, 62)})));

                const int64_t before = drops(kFarPort, zelko::reason::decrypt);
                for (size_t at : {back.size() - 1, back.size() - 20}) {
                    Bytes bad = back;
                    bad[at] ^= 0x10;
                    EXPECT_EQ(inject(kFarPort, bad).size(), 0u) << "altered at " << at;
                }
                EXPECT_EQ(drops(kFarPort, zelko::reason::decrypt), before + 2);
                if (k.replayWindow) {
                    const int64_t replays = drops(kFarPort, zelko::reason::replay);
                    EXPECT_EQ(inject(kFarPort, back).size(), 0u);
                    EXPECT_EQ(drops(kFarPort, zelko::reason::replay), replays + 1);
                }
                // Every frame of the far end was counted in the tunnel head.
                EXPECT_EQ(ifaceStat[kFarPort]->drop.pack, drops(kFarPort, zelko::reason::decrypt) +
                                                              drops(kFarPort, zelko::reason::replay));
            }
        }
    }
}

TEST_F(Encrypted, EspCbcLayoutPadsToTheBlockAndAppendsTheIcv) {
    ASSERT_EQ(cmd(head("ipsec", kV4) + "16 0 12 aes128cbc sha1 0 " + kKey16 + " " + kAuth20 + " 4097 " + kKey16 +
                  " " + kAuth20),
              0);
    struct Case {
        int payload;  // UDP payload: the IPv4 packet is 28 bytes more
        int ciphertext;
        int pad;
    };
    // 100 bytes: n + 2 = 102, pad 10; 30 bytes: n + 2 = 32, a whole block.
    for (const Case c : {Case{72, 112, 10}, Case{2, 48, 16}}) {
        SCOPED_TRACE(c.payload);
        Bytes out = sendInto(false, c.payload);
        ASSERT_EQ(out.size(), size_t(14 + 20 + 8 + 16 + c.ciphertext + 12));
        EXPECT_EQ(hex(Bytes(out.begin() + 34, out.begin() + 38)), hex(unhex("00 00 10 01")));
        // Decrypt it here with the key, as a second opinion on the trailer.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes key = unhex(kKey16), plain(size_t(c.ciphertext) + 16);
        int n = 0;
        EVP_DecryptInit_ex2(ctx, EVP_aes_128_cbc(), key.data(), out.data() + 42, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, plain.data(), &n, out.data() + 58, c.ciphertext);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(n, c.ciphertext);
        EXPECT_EQ(plain[size_t(n) - 1], 4) << "next header IPv4";
        EXPECT_EQ(plain[size_t(n) - 2], c.pad);
        for (int i = 0; i < c.pad; i++) EXPECT_EQ(plain[size_t(n - 2 - c.pad + i)], i + 1);
    }
}

TEST_F(Encrypted, EspGcmAndWireguardLayouts) {
    ASSERT_EQ(cmd(head("ipsec", kV4) + "16 16 0 aes128gcm none 0 " + kKey16 + " a1a2a3a4 4097 " + kKey16 + " a1a2a3a4"),
              0);
    // A 39-byte packet: 39 + 2 + 3 pad = 44, then the 16-byte tag.
    Bytes out = sendInto(false, 11);
    EXPECT_EQ(out.size(), size_t(14 + 20 + 16 + 44 + 16));
    EXPECT_EQ(hex(Bytes(out.begin() + 34, out.begin() + 42)), hex(unhex("00 00 10 01 00 00 00 01")));

    ASSERT_EQ(cmd(head("wireguard", kV4) + "51820 51821 305419896 " + kKey32 + " " + kKey32), 0);
    struct Case {
        int packet;
        int udpPayload;
    };
    for (const Case c : {Case{64, 16 + 80 + 16}, Case{65, 16 + 80 + 16}, Case{80, 16 + 96 + 16}}) {
        SCOPED_TRACE(c.packet);
        out = sendInto(false, c.packet - 28);
        ASSERT_EQ(out.size(), size_t(14 + 20 + 8 + c.udpPayload));
        EXPECT_EQ(hex(Bytes(out.begin() + 34, out.begin() + 38)), hex(unhex("ca 6c ca 6d")));
        EXPECT_EQ(hex(Bytes(out.begin() + 42, out.begin() + 50)), hex(unhex("04 00 00 00 12 34 56 78")));
    }
    // Counter from 0, little-endian.
    EXPECT_EQ(out[50], 2);
}

TEST_F(Encrypted, WireguardKeepalivesAreConsumedQuietly) {
    ASSERT_EQ(cmd(head("wireguard", kV4) + "51820 51821 1 " + kKey32 + " " + kKey32), 0);
    // A keepalive as the far end sends it: counter 0, no payload, the tag.
    Bytes tag(16);
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes key = unhex(kKey32);
        unsigned char nonce[12] = {};
        int n = 0;
        EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nonce, nullptr);
        EVP_EncryptFinal_ex(ctx, tag.data(), &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        EVP_CIPHER_CTX_free(ctx);
    }
    Bytes keepalive = Frame()
                          .eth(kOutMac, kPeerMac)
                          .ipv4(zt::Ip4{.src = kV4.far, .dst = kV4.local, .ttl = 64})
                          .udp(51821, 51820, true)
                          .payload(cat({unhex("04 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"), tag}))
                          .bytes();
    const int64_t dropped = ifaceStat[kFarPort]->drop.pack;
    EXPECT_EQ(inject(kFarPort, keepalive).size(), 0u);
    EXPECT_EQ(ifaceStat[kFarPort]->drop.pack, dropped);
    EXPECT_EQ(inject(kFarPort, keepalive).size(), 0u);
    EXPECT_EQ(drops(kFarPort, zelko::reason::replay), 1) << "the same keepalive again";
}

TEST_F(Encrypted, WireguardPuntsHandshakesAndDropsShortMessages) {
    ASSERT_EQ(cmd(head("wireguard", kV4) + "51820 51821 1 " + kKey32 + " " + kKey32), 0);
    auto udp = [&](const Bytes& msg) {
        return Frame()
            .eth(kOutMac, kPeerMac)
            .ipv4(zt::Ip4{.src = kV4.far, .dst = kV4.local, .ttl = 64})
            .udp(51821, 51820, true)
            .payload(msg)
            .bytes();
    };
    auto sent = inject(kFarPort, udp(cat({unhex("01 00 00 00"), Bytes(144, 7)})));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    const int64_t before = drops(kFarPort, zelko::reason::truncated);
    EXPECT_EQ(inject(kFarPort, udp(cat({unhex("04 00 00 00"), Bytes(27, 0)}))).size(), 0u);
    EXPECT_EQ(drops(kFarPort, zelko::reason::truncated), before + 1);
}

TEST_F(Encrypted, CountersAreNoncesModifyKeepsThemANewKeyRestarts) {
    const std::string gcm = "16 16 0 aes128gcm none 0 " + kKey16 + " a1a2a3a4 4097 ";
    auto seqOf = [](const Bytes& out) { return word(out, 38); };
    ASSERT_EQ(cmd(head("ipsec", kV4) + gcm + kKey16 + " a1a2a3a4"), 0);
    EXPECT_EQ(seqOf(sendInto(false)), 1u);
    EXPECT_EQ(seqOf(sendInto(false)), 2u);
    // Same key, another SPI: the sequence goes on.
    ASSERT_EQ(cmd(head("ipsec", kV4) + "16 16 0 aes128gcm none 0 " + kKey16 + " a1a2a3a4 4098 " + kKey16 +
                  " a1a2a3a4"),
              0);
    EXPECT_EQ(seqOf(sendInto(false)), 3u);
    // A new sending key starts at 1.
    ASSERT_EQ(cmd(head("ipsec", kV4) + gcm + kKey32.substr(0, 30) + "ff a1a2a3a4"), 0);
    EXPECT_EQ(seqOf(sendInto(false)), 1u);

    // A counter about to wrap sends its last value, then stops until rekeyed.
    zelko::wr(n10()->seq, zelko::kSeqStop - 1);
    EXPECT_EQ(seqOf(sendInto(false)), zelko::kSeqStop - 1);
    const int64_t stopped = drops(kFarPort, zelko::reason::seq_exhausted);
    EXPECT_EQ(inject(0, cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(), packet(false, 64)})).size(), 0u);
    EXPECT_EQ(drops(kFarPort, zelko::reason::seq_exhausted), stopped + 1);
    ASSERT_EQ(cmd(head("ipsec", kV4) + gcm + kKey32.substr(0, 30) + "ff a1a2a3a4"), 0);
    EXPECT_EQ(inject(0, cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(), packet(false, 64)})).size(), 0u)
        << "the same key stays stopped";
    ASSERT_EQ(cmd(head("ipsec", kV4) + gcm + kKey16 + " a1a2a3a5"), 0);
    EXPECT_EQ(seqOf(sendInto(false)), 1u);

    // WireGuard counts from 0 and keeps counting across a modify.
    ASSERT_EQ(cmd(head("wireguard", kV4) + "51820 51821 1 " + kKey32 + " " + kKey32), 0);
    EXPECT_EQ(sendInto(false)[50], 0);
    ASSERT_EQ(cmd(head("wireguard", kV4) + "51820 51821 2 " + kKey32 + " " + kKey32), 0);
    EXPECT_EQ(sendInto(false)[50], 1);
}

// Whatever happens to the record between, a key's counter never goes back:
// delete and re-add, replacement by another kind, another key and back.
TEST_F(Encrypted, ACounterNeverGoesBackUnderItsKeyAcrossDeleteAndReAdd) {
    const std::string plain = "neigh4 add 10 10.0.2.9 " + kPeerMac + " 1 " + kOutMac + " 2";
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        const std::string add = head(k.word, kV4) + k.tokens;
        const std::string del = head(k.word, kV4, "del") + k.tokens;
        ASSERT_EQ(cmd(add), 0);
        sendInto(false);
        sendInto(false);
        const uint32_t reached = zelko::rd(n10()->seq);
        cmds({del, add});
        EXPECT_EQ(zelko::rd(n10()->seq), reached) << "deleted and added again";
        sendInto(false);
        cmds({plain, add});
        EXPECT_EQ(zelko::rd(n10()->seq), reached + 1) << "replaced by a plain neighbour in between";
        // Another sending key starts afresh; the first key then goes on.
        // (The sending key is WireGuard's first key, the others' last.)
        std::string other = add;
        other.replace(k.word == "wireguard" ? other.find("0001") : other.rfind("0001"), 4, "ffff");
        ASSERT_EQ(cmd(other), 0);
        const uint32_t fresh = zelko::rd(n10()->seq);
        EXPECT_LT(fresh, reached);
        ASSERT_EQ(cmd(add), 0);
        EXPECT_EQ(zelko::rd(n10()->seq), reached + 1) << "back to the first key";
        if (k.word == "ipsec")
            EXPECT_EQ(word(sendInto(false), 38), reached + 1) << "on the wire";
    }
}

// The registry keeps kKeyHistory keys; the one it forgets raises the floor
// every unknown key starts from, so that key still cannot go back.
TEST_F(Encrypted, TheKeyRegistryIsBoundedAndForgetsWithoutGoingBack) {
    neigh_entry n{};
    n.id = 77;
    n.cmd = zelko::kNeighWireguard;
    n.encrKeyLen = 32;
    auto leave = [&](uint32_t key, uint32_t reached) {
        std::memcpy(n.encrKey, &key, 4);
        n.seq = reached;
        zelko::add(neigh_table, n);
        zelko::retireNeighbourKey(77);
    };
    leave(0, 1000);
    for (uint32_t i = 1; i <= zelko::kKeyHistory; i++) leave(i, 5000 + i);
    EXPECT_EQ(zelko::keyRegistrySize(), zelko::kKeyHistory);
    EXPECT_EQ(zelko::keyRegistryFloor(), 1000u);
    auto start = [&](uint32_t key) {
        std::memcpy(n.encrKey, &key, 4);
        return zelko::installNeighbourKey(n, 0);
    };
    EXPECT_EQ(start(0), 1000u) << "forgotten: from the floor";
    EXPECT_EQ(start(7), 5007u) << "remembered";
    EXPECT_EQ(start(0xABCDEF), 1000u) << "never seen";
    n.encrKeyLen = 0;
    EXPECT_EQ(zelko::installNeighbourKey(n, 1), 1u) << "no cipher key, nothing to track";
}

// Without integrity a sequence number proves nothing: a forged one far
// ahead must not shut the genuine packets out.
TEST_F(Encrypted, WithoutIntegrityNoForgedNumberMovesTheReplayWindow) {
    ASSERT_EQ(cmd(head("ipsec", kV4) + "16 0 0 aes128cbc none 0 " + kKey16 + " 00 4097 " + kKey16 + " 00"), 0);
    Bytes first = turnAround(sendInto(false), false);
    Bytes forged = turnAround(sendInto(false), false);
    Bytes later = turnAround(sendInto(false), false);
    for (int i = 0; i < 4; i++) forged[38 + i] = 0xFF;
    ASSERT_EQ(inject(kFarPort, first).size(), 1u);
    ASSERT_EQ(inject(kFarPort, forged).size(), 1u);
    EXPECT_EQ(inject(kFarPort, later).size(), 1u) << "the genuine packet after the forged number";
}

TEST_F(Encrypted, ModifyWithTheSameReceiveKeyKeepsTheReplayWindow) {
    const std::string line = head("ipsec", kV4) + "16 16 0 aes128gcm none 0 " + kKey16 + " a1a2a3a4 4097 " + kKey16 +
                             " a1a2a3a4";
    ASSERT_EQ(cmd(line), 0);
    Bytes back = turnAround(sendInto(false), false);
    ASSERT_EQ(inject(kFarPort, back).size(), 1u);
    ASSERT_EQ(cmd(line), 0);
    EXPECT_EQ(inject(kFarPort, back).size(), 0u) << "replayed after a modify";
    // A new receive key opens a new window.
    ASSERT_EQ(cmd(head("ipsec", kV4) + "16 16 0 aes128gcm none 0 " + kKey16 + " a1a2a3a5 4097 " + kKey16 +
                  " a1a2a3a4"),
              0);
    EXPECT_EQ(inject(kFarPort, back).size(), 0u) << "the old salt no longer authenticates";
}

TEST_F(Encrypted, CommandsWithUnknownNamesOrBadKeysConfigureNothing) {
    const std::string good = "16 0 12 aes128cbc sha1 0 " + kKey16 + " " + kAuth20 + " 7 " + kKey16 + " " + kAuth20;
    const std::string bad[] = {
        "16 0 12 aes128 sha1 0 " + kKey16 + " " + kAuth20 + " 7 " + kKey16 + " " + kAuth20,
        "16 0 12 aes128cbc SHA1 0 " + kKey16 + " " + kAuth20 + " 7 " + kKey16 + " " + kAuth20,
        "16 0 12 aes128cbc sha1 0 " + kKey16 + " " + kAuth20 + " 7 " + kKey16 + "zz " + kAuth20,
        "16 0 12 aes128cbc sha1 0 " + std::string(770, 'a') + " " + kAuth20 + " 7 " + kKey16 + " " + kAuth20,
    };
    for (const std::string& b : bad) {
        ASSERT_EQ(cmd(head("ipsec", kV4) + b), 0);
        EXPECT_EQ(n10(), nullptr) << b;
    }
    ASSERT_EQ(cmd(head("openvpn", kV4) + "5000 5000 1 16 32 aes256cbc sha256 " + kKey32 + " 0xff"), 0);
    EXPECT_EQ(n10(), nullptr);
    ASSERT_EQ(cmd(head("ipsec", kV4) + good), 0);
    ASSERT_NE(n10(), nullptr);
    // A delete line needs known names too.
    ASSERT_EQ(cmd(head("ipsec", kV4, "del") + bad[0]), 0);
    EXPECT_NE(n10(), nullptr);
    ASSERT_EQ(cmd(head("ipsec", kV4, "del") + good), 0);
    EXPECT_EQ(n10(), nullptr);
}

TEST_F(Encrypted, TheEchoMasksEveryKey) {
    zelko::wr(printCmds, 1);
    testing::internal::CaptureStdout();
    cmd(head("ipsec", kV4) + "16 0 12 aes128cbc sha1 0 1111 2222 7 3333 4444");
    cmd(head("openvpn", kV4) + "1 2 3 16 32 aes256cbc sha256 5555 6666");
    cmd(head("wireguard", kV6) + "1 2 3 7777 8888");
    cmd("macsec add 1 35045 1 0 16 3 aes128gcm none 9999 aaaa 0102 0304 bbbb cccc");
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    zelko::wr(printCmds, 0);
    for (const char* key : {"1111", "2222", "3333", "4444", "5555", "6666", "7777", "8888", "9999", "aaaa", "bbbb",
                            "cccc"})
        EXPECT_EQ(out.find(key), std::string::npos) << key << " in " << out;
    // The rest of each line stays readable.
    EXPECT_NE(out.find("'aes128cbc' 'sha1' '0' '***' '***' '7' '***' '***'"), std::string::npos) << out;
    EXPECT_NE(out.find("'0102' '0304'"), std::string::npos) << out;
}

// ---- MACsec ---------------------------------------------------------------

class Macsec : public Encrypted {
protected:
    // Port 2 protects what it sends; port 1 (VRF 3) checks what it receives
    // with the same keys and routes it out of port 0 in the clear.
    void SetUp() override {
        Encrypted::SetUp();
        cmds({"portvrf add 1 3", "neigh4 add 300 10.3.0.2 02:00:00:00:03:02 3 02:00:00:00:03:01 0",
              "route4 add 10.0.2.0/24 300 0.0.0.0 3"});
    }
    static std::string line(int port, const std::string& algs, const std::string& hash = "") {
        return "macsec add " + std::to_string(port) + " 35045 " + algs + " " + kKey16 + " " + kKey16 +
               " 0200000002010001 0200000002010001 " + hash + " " + hash;
    }
    Bytes out2(int payload = 11) {
        Bytes in = cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(),
                        Frame().ipv4("10.5.0.1", "10.0.2.2", 64).udp(4000, 5000).payload(Bytes(size_t(payload), 0x5a)).bytes()});
        auto sent = inject(0, in);
        EXPECT_EQ(sent.size(), 1u);
        return sent.size() == 1 ? sent[0].bytes : Bytes{};
    }
    static port2vrf_entry* port(int p) {
        port2vrf_entry k{};
        k.port = p;
        return zelko::find(port2vrf_table, k);
    }
};

TEST_F(Macsec, ProtectedFramesComeBackAsTheyWere) {
    struct Case {
        const char* name;
        std::string algs, hash;
        int payload;
        int wireLen;  // after the MACs: SecTAG, secure data, tag, ICV
        bool integrity = true;  // an AEAD tag or an ICV
    };
    const Case cases[] = {
        // 100 bytes behind the MACs: SecTAG, 100 encrypted bytes, 16-byte tag.
        {"AES-128-GCM", "1 0 16 3 aes128gcm none", "", 70, 8 + 100 + 16},
        {"AES-128-GCM, short", "1 0 16 3 aes128gcm none", "", 10, 8 + 40 + 16},
        {"AES-128-CBC + HMAC-SHA-256, 100 bytes padded to 112", "16 32 0 0 aes128cbc sha256", kAuth20, 70,
         8 + 112 + 32},
        {"AES-128-CBC, 96 bytes need no padding", "16 0 0 1 aes128cbc none", "", 66, 8 + 96, false},
        {"AES-128-GCM with an HMAC as well", "1 12 16 3 aes128gcm sha1", kAuth20, 30, 8 + 60 + 16 + 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmds({line(2, c.algs, c.hash), line(1, c.algs, c.hash)});
        Bytes out = out2(c.payload);
        ASSERT_EQ(out.size(), size_t(12 + c.wireLen));
        EXPECT_EQ(hex(Bytes(out.begin() + 12, out.begin() + 15)), hex(unhex("88 e5 0c")));
        const int secure = 2 + 28 + c.payload;
        EXPECT_EQ(out[15], secure < 48 ? secure : 0) << "short length";
        // Ethernet pads short frames; the short length cuts it off again.
        Bytes padded = out;
        if (padded.size() < 60) padded.resize(60, 0);
        auto got = inject(1, padded);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].port, 0);
        EXPECT_EQ(hex(got[0].bytes),
                  hex(Frame()
                          .eth("02:00:00:00:03:02", "02:00:00:00:03:01")
                          .ipv4("10.5.0.1", "10.0.2.2", 62)
                          .udp(4000, 5000)
                          .payload(Bytes(size_t(c.payload), 0x5a))
                          .bytes()));
        // An altered tag or ICV, or the same frame again, is dropped.
        if (!c.integrity) continue;
        Bytes bad = out;
        bad.back() ^= 1;
        EXPECT_EQ(inject(1, bad).size(), 0u);
        EXPECT_EQ(inject(1, out).size(), 0u) << "replayed";
        EXPECT_EQ(port(1)->macsecRxPack, 3);
        EXPECT_EQ(port(1)->macsecOkPack, 1);
        EXPECT_EQ(port(2)->macsecTxPack, 1);
    }
}

TEST_F(Macsec, UntaggedFramesAreDroppedOtherTagsPuntedPacketOutsLeftAlone) {
    cmds({line(2, "1 0 16 3 aes128gcm none"), line(1, "1 0 16 3 aes128gcm none")});
    Bytes plain = Frame().eth(zt::kOurMac, zt::kRxMac).ipv4("10.5.0.1", "10.0.2.2", 64).udp(1, 2).bytes();
    const int64_t before = zelko::dropCount(1, zelko::reason::macsec).pack;
    EXPECT_EQ(inject(1, plain).size(), 0u);
    EXPECT_EQ(zelko::dropCount(1, zelko::reason::macsec).pack, before + 1);
    EXPECT_EQ(port(1)->macsecRxPack - port(1)->macsecOkPack, 1);

    Bytes other = out2();
    other[14] = 0x2C;
    auto sent = inject(1, other);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);

    // From the controller: leaves port 2 as it was written.
    Bytes frame = Frame().eth("02:00:00:00:00:09", "02:00:00:00:00:08").ipv4("10.1.1.1", "10.2.2.2").udp(1, 2).bytes();
    sent = inject(kCpu, cat({unhex("00 00 00 02"), frame}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 2);
    EXPECT_EQ(hex(sent[0].bytes), hex(frame));
}

// The AEAD flag on a cipher that is not one: no additional data or tag can
// be fed to it, so the port neither sends nor accepts protected frames.
TEST_F(Macsec, TheAeadFlagOnABlockCipherSendsAndAcceptsNothing) {
    cmds({line(2, "16 0 0 1 aes128cbc none"), line(1, "16 0 0 1 aes128cbc none")});
    Bytes good = out2();
    ASSERT_FALSE(good.empty());
    for (const char* algs : {"16 0 0 2 aes128cbc none", "16 0 0 3 aes128cbc none", "16 12 0 2 aes128cbc sha1"}) {
        SCOPED_TRACE(algs);
        cmds({line(2, algs, kAuth20), line(1, algs, kAuth20)});
        Bytes in = cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(),
                        Frame().ipv4("10.5.0.1", "10.0.2.2", 64).udp(4000, 5000).payload(Bytes(11, 0x5a)).bytes()});
        const int64_t unsent = zelko::dropCount(2, zelko::reason::macsec).pack;
        EXPECT_EQ(inject(0, in).size(), 0u) << "left the port";
        EXPECT_EQ(zelko::dropCount(2, zelko::reason::macsec).pack, unsent + 1);
        const int64_t before = zelko::dropCount(1, zelko::reason::macsec).pack;
        EXPECT_EQ(inject(1, good).size(), 0u);
        EXPECT_EQ(zelko::dropCount(1, zelko::reason::macsec).pack, before + 1);
    }
}

TEST_F(Macsec, PacketNumbersGoOnUnderTheSameKeyAndRestartUnderANewOne) {
    cmd(line(2, "1 0 16 3 aes128gcm none"));
    EXPECT_EQ(word(out2(), 16), 1u);
    EXPECT_EQ(word(out2(), 16), 2u);
    cmd(line(2, "1 0 16 3 aes128gcm none"));
    EXPECT_EQ(word(out2(), 16), 3u);
    EXPECT_EQ(port(2)->macsecTxPack, 1) << "the counters restart";
    cmd("macsec add 2 35045 1 0 16 3 aes128gcm none " + kKey16 + " " + kKey32.substr(32) +
        " 0200000002010001 0200000002010001");
    EXPECT_EQ(word(out2(), 16), 1u);
    // An unknown name switches MACsec off; a delete too, keeping the keys.
    cmd("macsec add 2 35045 1 0 16 3 aes128gcm sha0");
    EXPECT_EQ(port(2)->macsecEthertype, 0);
    EXPECT_EQ(out2()[12], 0x08);
    cmd(line(2, "1 0 16 3 aes128gcm none"));
    std::string del = line(2, "1 0 16 3 aes128gcm none");
    cmd(del.replace(7, 3, "del"));
    EXPECT_EQ(port(2)->macsecEthertype, 0);
    EXPECT_EQ(port(2)->macsecTxKeyLen, 16);
}


// Packet numbers under a key survive MACsec being deleted, the whole port
// entry being removed, and another key in between.
TEST_F(Macsec, PacketNumbersNeverGoBackUnderTheirKey) {
    const std::string on = line(2, "1 0 16 3 aes128gcm none");
    cmd(on);
    EXPECT_EQ(word(out2(), 16), 1u);
    EXPECT_EQ(word(out2(), 16), 2u);
    std::string off = on;
    cmds({off.replace(7, 3, "del"), on});
    EXPECT_EQ(word(out2(), 16), 3u) << "after a delete";
    cmds({"portvrf del 2", "portvrf add 2 1", on});
    EXPECT_EQ(word(out2(), 16), 4u) << "after the port entry was removed";
    cmd("macsec add 2 35045 1 0 16 3 aes128gcm none " + kKey16 + " " + kKey32.substr(32) +
        " 0200000002010001 0200000002010001");
    EXPECT_EQ(word(out2(), 16), 1u) << "a new key";
    cmd(on);
    EXPECT_EQ(word(out2(), 16), 5u) << "the first key again";
}


TEST_F(Macsec, WithoutIntegrityNoForgedPacketNumberMovesTheWindow) {
    cmds({line(2, "16 0 0 0 aes128cbc none"), line(1, "16 0 0 0 aes128cbc none")});
    Bytes first = out2(), forged = out2(), later = out2();
    for (int i = 0; i < 4; i++) forged[16 + i] = 0xFF;
    ASSERT_EQ(inject(1, first).size(), 1u);
    // The packet number is in the CBC IV, so the forged frame's first block
    // comes out garbled: it is left out of the capture Wireshark checks.
    const std::string capture = zt::host().pcapPath;
    zt::host().pcapPath.clear();
    ASSERT_EQ(inject(1, forged).size(), 1u);
    zt::host().pcapPath = capture;
    EXPECT_EQ(inject(1, later).size(), 1u) << "the genuine frame after the forged number";
}

}  // namespace

namespace {

// A subinterface with MACsec on a port with MACsec: encrypted with the
// subinterface's keys, tagged, then encrypted again with the port's; the
// receiving side takes both layers off in turn.
TEST_F(Macsec, ASubinterfaceOnAMacsecPortIsEncryptedTwice) {
    const std::string other = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    cmds({"portvlan add 200 1 100", "portvrf add 200 5",
          "neigh4 add 400 10.4.0.2 02:00:00:00:04:02 1 02:00:00:00:04:01 200",
          "neigh4 add 500 10.4.0.2 02:00:00:00:05:02 5 02:00:00:00:05:01 0",
          "macsec add 200 35045 1 0 16 3 aes128gcm none " + other + " " + other + " 0200000002010002 0200000002010002",
          line(1, "1 0 16 3 aes128gcm none")});
    Bytes ip = Frame().ipv4("10.5.0.1", "10.4.0.2", 64).udp(4000, 5000).payload(Bytes(30, 0x5a)).bytes();
    auto sent = inject(0, cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(), ip}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    const Bytes& out = sent[0].bytes;
    // MACs, outer SecTAG, [VLAN tag, inner SecTAG, [ethertype, packet], tag], tag.
    ASSERT_EQ(out.size(), 12 + 8 + (4 + 8 + (2 + ip.size()) + 16) + 16);
    EXPECT_EQ(hex(Bytes(out.begin() + 12, out.begin() + 15)), hex(unhex("88 e5 0c")));
    EXPECT_EQ(port(200)->macsecTxPack, 1);
    EXPECT_EQ(port(1)->macsecTxPack, 1);

    auto back = inject(1, out);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].port, 0);
    EXPECT_EQ(hex(back[0].bytes),
              hex(Frame()
                      .eth("02:00:00:00:05:02", "02:00:00:00:05:01")
                      .ipv4("10.5.0.1", "10.4.0.2", 62)
                      .udp(4000, 5000)
                      .payload(Bytes(30, 0x5a))
                      .bytes()));
    EXPECT_EQ(port(1)->macsecOkPack, 1);
    EXPECT_EQ(port(200)->macsecOkPack, 1);
}

}  // namespace
