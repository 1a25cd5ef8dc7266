// pcap ports. Every input is read by one replay thread, frames of all
// inputs merged in the order of their recorded times, so a replay through a
// configuration gives the same output files every time. A frame sent to a
// pcap port is written to its output with the recorded time of the input
// frame that caused it.
#include "host/pcap.h"

#include <pcap/pcap.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/shared.h"
#include "host/io.h"
#include "host/lib.h"

namespace zhost {

// Large enough for any frame a port sends; what libpcap itself allows.
constexpr int kSnapLen = 262144;

struct PcapPort {
    pcap_t* in = nullptr;
    pcap_pkthdr* head = nullptr;  // the input's next frame; null once it is read to its end
    const unsigned char* data = nullptr;
    pcap_t* dead = nullptr;  // the output's link type and snap length
    pcap_dumper_t* out = nullptr;
    std::mutex outLock;  // several packet threads may send to one port
    bool dirty = false;  // written since the last flush
};

namespace {

// Recorded time of the frame this thread is processing, if it is a replayed one.
thread_local const timeval* frameTime;
// The recorded time of the latest replayed frame, in microseconds; the stamp
// of frames no replayed frame caused (packet-out, other ports' traffic).
int64_t replayClock = -1;

int64_t micros(const timeval& tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

// Reads the input's next frame; at the end (or a read error, reported) the
// input is done.
void advance(Port& p) {
    PcapPort& pp = *p.pcap;
    int r = pcap_next_ex(pp.in, &pp.head, &pp.data);
    if (r == 1) return;
    if (r == PCAP_ERROR)
        std::fprintf(stderr, "zelko: port %d (%s): reading %s: %s\n", p.number, p.cfg.text.c_str(),
                     p.cfg.inPath.c_str(), pcap_geterr(pp.in));
    pp.head = nullptr;
    pp.data = nullptr;
}

std::vector<Port*> pcapPorts() {
    std::vector<Port*> v;
    for (int i = 0; i < portCount; i++)
        if (ports[i] && ports[i]->pcap) v.push_back(ports[i]);
    return v;
}

void flushOutputs() {
    for (Port* p : pcapPorts()) {
        PcapPort& pp = *p->pcap;
        std::lock_guard<std::mutex> g(pp.outLock);
        if (pp.out && pp.dirty) pcap_dump_flush(pp.out);
        pp.dirty = false;
    }
}

// The input with the earliest next frame; ties go to the lower port number.
Port* earliest(const std::vector<Port*>& inputs) {
    Port* best = nullptr;
    for (Port* p : inputs) {
        const pcap_pkthdr* h = p->pcap->head;
        if (h && (!best || timercmp(&h->ts, &best->pcap->head->ts, <))) best = p;
    }
    return best;
}

void sleepUntil(std::chrono::steady_clock::time_point t) {
    while (std::chrono::steady_clock::now() < t) std::this_thread::sleep_until(t);
}

// One recorded frame, copied to a buffer's headroom and run through the
// library. Frames cut short by the capture's snap length cannot be sent on
// whole, so they are counted as receive errors and go no further.
Slot* replayFrame(HostThread& t, packet_context& ctx, Port& p, Slot* slot) {
    PcapPort& pp = *p.pcap;
    PortCounters& c = t.counters->port[p.number];
    const pcap_pkthdr& h = *pp.head;
    if (h.caplen < h.len || h.len < 14 || h.len > unsigned(kMaxFrame)) {
        zelko::bump(c.rxErr, 1);
        return slot;
    }
    if (zelko::rd(p.admin) == 0 || !processDataPacket) {
        zelko::bump(c.rxDrop, 1);
        return slot;
    }
    if (!slot && !(slot = takeSlot(t.pool))) {
        flushTx(t);
        if (!(slot = takeSlot(t.pool))) {
            zelko::bump(c.rxDrop, 1);
            return nullptr;
        }
    }
    std::memcpy(slot->buf + ZELKO_HEADROOM, pp.data, h.len);
    frameTime = &h.ts;
    zelko::wr(replayClock, micros(h.ts));
    slot = deliver(ctx, c, p.number, slot, int(h.len));
    frameTime = nullptr;
    return slot;
}

void replayLoop(HostThread* t, bool pace, bool exitWhenDone) {
    bindThread(t);
    packet_context ctx{};
    ctx.scar = &t->pool;
    if (initContext(&ctx) != 0) {
        std::fprintf(stderr, "zelko: cannot create a packet context for the pcap inputs\n");
        std::exit(1);
    }
    if (ctx.bufs[4]) giveSlot(static_cast<Slot*>(ctx.bufHnds[4]));
    ctx.bufs[4] = nullptr;
    ctx.bufHnds[4] = nullptr;

    std::vector<Port*> inputs;
    for (Port* p : pcapPorts())
        if (p->pcap->in) inputs.push_back(p);
    Slot* slot = nullptr;
    const auto start = std::chrono::steady_clock::now();
    int64_t first = -1;
    int burst = 0;
    while (Port* p = earliest(inputs)) {
        if (pace) {
            int64_t at = micros(p->pcap->head->ts);
            if (first < 0) first = at;
            auto due = start + std::chrono::microseconds(at > first ? at - first : 0);
            if (std::chrono::steady_clock::now() < due) {
                flushTx(*t);  // what is ready leaves before the pause
                burst = 0;
                sleepUntil(due);
            }
        }
        slot = replayFrame(*t, ctx, *p, slot);
        if (++burst == kBatch) {
            flushTx(*t);
            burst = 0;
        }
        advance(*p);
    }
    flushTx(*t);
    giveSlot(slot);
    if (exitWhenDone) {
        closePcapPorts();
        zelko::flushStdoutIfFree();  // the console may hold it
        std::_Exit(0);
    }
    flushOutputs();
    std::fprintf(stderr, "zelko: every pcap input has been read\n");
}

}  // namespace

bool openPcap(Port& p, std::string& err) {
    auto* pp = new PcapPort;
    char ebuf[PCAP_ERRBUF_SIZE] = "";
    if (!p.cfg.inPath.empty()) {
        pp->in = pcap_open_offline(p.cfg.inPath.c_str(), ebuf);
        if (!pp->in) {
            delete pp;
            return err = std::string("cannot read ") + p.cfg.inPath + ": " + ebuf, false;
        }
        if (pcap_datalink(pp->in) != DLT_EN10MB) {
            err = p.cfg.inPath + " holds " + (pcap_datalink_val_to_name(pcap_datalink(pp->in)) ?: "unknown") +
                  " frames, not Ethernet";
            pcap_close(pp->in);
            delete pp;
            return false;
        }
    }
    if (!p.cfg.outPath.empty()) {
        pp->dead = pcap_open_dead(DLT_EN10MB, kSnapLen);
        pp->out = pp->dead ? pcap_dump_open(pp->dead, p.cfg.outPath.c_str()) : nullptr;
        if (!pp->out) {
            err = "cannot write " + p.cfg.outPath + ": " + (pp->dead ? pcap_geterr(pp->dead) : "out of memory");
            if (pp->dead) pcap_close(pp->dead);
            if (pp->in) pcap_close(pp->in);
            delete pp;
            return false;
        }
    }
    p.pcap = pp;
    if (pp->in) {
        advance(p);
        if (pp->head && (replayClock < 0 || micros(pp->head->ts) < replayClock)) replayClock = micros(pp->head->ts);
    }
    return true;
}

bool pcapWrite(Port& p, const unsigned char* frame, int len) {
    PcapPort& pp = *p.pcap;
    pcap_pkthdr h{};
    if (frameTime) {
        h.ts = *frameTime;
    } else if (int64_t clock = zelko::rd(replayClock); clock >= 0) {
        h.ts.tv_sec = clock / 1000000;
        h.ts.tv_usec = suseconds_t(clock % 1000000);
    } else {
        gettimeofday(&h.ts, nullptr);
    }
    h.caplen = h.len = bpf_u_int32(len);
    std::lock_guard<std::mutex> g(pp.outLock);
    if (!pp.out) return false;
    pcap_dump(reinterpret_cast<u_char*>(pp.out), &h, frame);
    pp.dirty = true;
    return !std::ferror(pcap_dump_file(pp.out));
}

void startPcapPorts(bool pace, bool exitWhenDone) {
    std::vector<Port*> all = pcapPorts();
    bool outputs = false, inputs = false;
    for (Port* p : all) {
        outputs |= p->pcap->out != nullptr;
        inputs |= p->pcap->in != nullptr;
    }
    if (outputs)
        std::thread([] {
            // Frames of live ports reach the files within a tenth of a second.
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                flushOutputs();
            }
        }).detach();
    if (!inputs) {
        if (exitWhenDone) {
            closePcapPorts();
            zelko::flushStdoutIfFree();
            std::_Exit(0);
        }
        return;
    }
    auto* t = new HostThread;
    initPool(t->pool, 2 * kBatch + 32);
    t->counters = newCounterBlock();
    t->batched = true;
    std::thread(replayLoop, t, pace, exitWhenDone).detach();
}

void closePcapPorts() {
    for (Port* p : pcapPorts()) {
        PcapPort& pp = *p->pcap;
        std::lock_guard<std::mutex> g(pp.outLock);
        if (pp.out) pcap_dump_close(pp.out);
        pp.out = nullptr;
    }
}

}  // namespace zhost
