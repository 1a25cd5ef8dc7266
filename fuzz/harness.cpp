/*
 * Drives the library on the unit tests' fake host: a run sets a known state, feeds command lines,
 * then received frames, and takes a copy of what came out. reset has to come first, since it
 * readies the two contexts the other steps work on: command lines run on cmdc, frames and bursts
 * on pkt. Both contexts belong to one object per process and are reused from input to input.
 * Diagnostics go to standard error, because standard output is redirected.
 */
#include "fuzz/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/random.h"

#if __has_include("control/stats.h")
#include "control/stats.h"
// Without this header, outcome() leaves the report empty, and a comparison rests on sent frames
// and port counters.
#define ZF_HAVE_STATS 1
#endif
#if __has_include("control/console.h")
#include "control/console.h"
#define ZF_HAVE_CONSOLE 1
#endif

namespace zf {

namespace {

// Repeatable "random" bytes: the same for both runs of an input.
uint32_t randomState = 1;
// A linear congruential generator that wraps at 32 bits. From state 1 the next state is
// 0x41C67EA6, and its bits 16 to 23 give 0xC6 as the first byte.
bool fakeRandom(unsigned char* buf, int n) {
    for (int i = 0; i < n; i++) {
        randomState = randomState * 1103515245u + 12345u;
        buf[i] = uint8_t(randomState >> 16);
    }
    return true;
}

#if defined(ZF_HAVE_STATS) || defined(ZF_HAVE_CONSOLE)
FILE* sink() {
    static FILE* f = std::fopen("/dev/null", "w");
    return f;
}
#endif

}  // namespace

Harness& harness() {
    static Harness* h = [] {
        // The row printers and the command echo write to standard output.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        zelko::setRandomSource(fakeRandom);
        return new Harness;
    }();
    return *h;
}

namespace {

// The contexts live on from input to input, as a host's do; what an input
// could have left in them is cleared here.
void ready(packet_context& ctx, uint8_t fill) {
    if (!ctx.encr && initContext(&ctx) != 0) std::abort();
    if (refillContext(&ctx) != 0) std::abort();
    if (!ctx.bufs[4] && allocPack(&ctx.bufHnds[4], &ctx.bufs[4], ZELKO_BUF_SIZE, ctx.scar) != 0) std::abort();
    for (unsigned char* b : ctx.bufs) std::memset(b, fill, ZELKO_BUF_SIZE);
    std::memset(ctx.macs, fill, ZELKO_MACS_SIZE);
    ctx.stat = nullptr;
    ctx.hash = 0;
    ctx.sgt = 0;
}

}  // namespace

void Harness::reset(uint8_t fill) {
    zt::resetHost();
    // Set before the contexts are readied, so buffers allocated for them already come under this
    // fill.
    zt::host().allocFill = fill;
    zt::resetLibrary();
    randomState = 1;
    ready(pkt, fill);
    ready(cmdc, fill);
}

void Harness::commands(const std::vector<std::string>& lines) {
    // The command thread's line buffer: a line is at most 16383 bytes.
    static char buf[ZELKO_LINE_BUF];
    for (const std::string& l : lines) {
        // Clears what a longer earlier line left behind; copying at most one byte less than the
        // buffer keeps a zero at the end.
        std::memset(buf, 0, sizeof buf);
        std::memcpy(buf, l.data(), std::min(l.size(), sizeof buf - 1));
        doOneCommand(&cmdc, buf);
    }
}

void Harness::frame(int port, const uint8_t* data, size_t len, uint8_t fill) {
    if (!pkt.bufs[4] && allocPack(&pkt.bufHnds[4], &pkt.bufs[4], ZELKO_BUF_SIZE, pkt.scar) != 0) std::abort();
    // A longer frame is cut to what fits behind the headroom, or the copy below would run past the
    // buffer.
    if (len > size_t(ZELKO_BUF_SIZE - ZELKO_HEADROOM)) len = ZELKO_BUF_SIZE - ZELKO_HEADROOM;
    std::memset(pkt.bufs[4], fill, ZELKO_BUF_SIZE);
    if (len) std::memcpy(pkt.bufs[4] + ZELKO_HEADROOM, data, len);
    pkt.stat = ifaceStat[port];
    processDataPacket(&pkt, int(len), port);
    refillContext(&pkt);
}

void Harness::burst(int port, const uint8_t* data, size_t len, uint8_t fill, int n) {
    if (len > size_t(ZELKO_BUF_SIZE - ZELKO_HEADROOM)) len = ZELKO_BUF_SIZE - ZELKO_HEADROOM;
    std::vector<burst_frame> b(static_cast<size_t>(n));
    for (burst_frame& f : b) {
        if (allocPack(&f.hnd, &f.buf, ZELKO_BUF_SIZE, pkt.scar) != 0) std::abort();
        std::memset(f.buf, fill, ZELKO_BUF_SIZE);
        if (len) std::memcpy(f.buf + ZELKO_HEADROOM, data, len);
        f.stat = ifaceStat[port];
        f.len = int(len);
        f.port = port;
    }
    processDataBurst(&pkt, b.data(), n);
    // The handles are read after the call, so whatever handle an entry holds by then is the one
    // freed.
    for (burst_frame& f : b) std::free(f.hnd);  // the fake host's handle is the buffer
}

void Harness::readers() {
#ifdef ZF_HAVE_STATS
    zelko::statLong(sink());
    zelko::statSecond(sink());
    zelko::sendPendingReply(sink());
#endif
#ifdef ZF_HAVE_CONSOLE
    // Every display; "x" would end the process.
    for (const char* w : {"i", "p", "b", "m", "4", "6", "n", "q", "o", "v", "h", "z"}) zelko::consoleCommand(w, sink());
#endif
}

Outcome Harness::outcome() const {
    Outcome o;
    o.sent = zt::host().sent;
    for (int p = 0; p < dataPorts; p++) o.ports.push_back(*ifaceStat[p]);
#ifdef ZF_HAVE_STATS
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    zelko::statLong(f);
    // open_memstream settles text and size only on a flush or close, so the close must precede the
    // copy.
    std::fclose(f);
    o.report.assign(text, size);
    std::free(text);
#endif
    return o;
}

void Harness::checkHost() {
    // Expectations that fail outside a running test are collected here; the abort turns them into
    // a crash the fuzzer can report.
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        std::fprintf(stderr, "the fake host saw a call outside its contract\n");
        std::abort();
    }
}

std::string describe(const Outcome& o) {
    std::string s;
    for (const zt::Sent& x : o.sent) s += "sent port " + std::to_string(x.port) + ": " + zt::hex(x.bytes) + "\n";
    for (size_t p = 0; p < o.ports.size(); p++) {
        // Walks eleven pairs in a row from rx, so it depends on the layout of iface_stat. One
        // packet of 60 bytes prints as 1/60.
        const iface_pair* pairs = &o.ports[p].rx;
        s += "port " + std::to_string(p) + ":";
        for (int i = 0; i < 11; i++)
            s += " " + std::to_string(pairs[i].pack) + "/" + std::to_string(pairs[i].byte);
        s += "\n";
    }
    return s + o.report;
}

}  // namespace zf
