// Buffer pools, the host functions allocPack and sendPack, and the packet
// threads' receive loop.
#include "host/io.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <ctime>

#include "base/bytes.h"
#include "base/shared.h"
#include "host/lib.h"
#include "host/pcap.h"
#include "host/xdp.h"

namespace zhost {

namespace {

thread_local HostThread* self;

// Counts for threads the host did not start (none in normal operation):
// shared, so lost updates are possible, but nothing is missed silently.
CounterBlock* strayCounters;

PortCounters& countersOf(HostThread* t, int port) {
    if (t && t->counters) return t->counters->port[port];
    return strayCounters->port[port];
}

void add(int64_t& c, int64_t v) { zelko::bump(c, v); }

}  // namespace

void initPool(BufPool& pool, int count) {
    size_t bytes = size_t(count) * ZELKO_BUF_SIZE;
    // Pages are touched only as far as frames reach, so the pool costs
    // little resident memory although every buffer is full size.
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("zelko: buffer pool");
        std::exit(1);
    }
    pool.mem = static_cast<unsigned char*>(mem);
    pool.slots.resize(size_t(count));
    pool.free.reserve(size_t(count));
    for (int i = count - 1; i >= 0; i--) {
        pool.slots[size_t(i)] = Slot{&pool, pool.mem + size_t(i) * ZELKO_BUF_SIZE};
        pool.free.push_back(&pool.slots[size_t(i)]);
    }
    if (!strayCounters) strayCounters = newCounterBlock();
}

Slot* takeSlot(BufPool& pool) {
    if (pool.free.empty()) return nullptr;
    Slot* s = pool.free.back();
    pool.free.pop_back();
    return s;
}

void giveSlot(Slot* s) {
    if (s) s->pool->free.push_back(s);  // capacity reserved: never allocates
}

void bindThread(HostThread* t) { self = t; }
HostThread* currentThread() { return self; }

// Hands the frames filled into a transmit ring to the kernel. Frames the
// interface could not take yet (a full peer) stay requested and go with the
// next send.
void sendRing(TxRing& r) {
    r.pending = 0;
    while (send(r.fd, nullptr, 0, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

void flushRings(HostThread& t) {
    for (int i = 0; i < t.ringPendingCount; i++) {
        TxRing* r = t.txRing[t.ringPending[i]];
        if (r->pending) sendRing(*r);
        r->listed = false;
    }
    t.ringPendingCount = 0;
}

// Copies a frame into the thread's ring for the port. False when the ring
// is full even after sending what it holds.
bool ringFrame(HostThread& t, TxRing& r, int port, const unsigned char* frame, int len) {
    unsigned char* slot = r.map + size_t(r.head) * r.frameSize;
    auto* h = reinterpret_cast<tpacket2_hdr*>(slot);
    std::atomic_ref<uint32_t> status(h->tp_status);
    if (status.load(std::memory_order_acquire) != TP_STATUS_AVAILABLE) {
        if (r.pending) sendRing(r);
        if (status.load(std::memory_order_acquire) != TP_STATUS_AVAILABLE) return false;
    }
    // No offloads; hdr_len the whole frame, so the kernel copies it linear.
    unsigned char* data = slot + TPACKET_ALIGN(sizeof(tpacket2_hdr));
    VnetHdr vh{};
    vh.hdrLen = uint16_t(len);
    std::memcpy(data, &vh, sizeof vh);
    std::memcpy(data + sizeof vh, frame, size_t(len));
    h->tp_len = uint32_t(len + sizeof vh);
    h->tp_snaplen = h->tp_len;
    status.store(TP_STATUS_SEND_REQUEST, std::memory_order_release);
    r.head = r.head + 1 == r.frames ? 0 : r.head + 1;
    r.pending++;
    if (!r.listed) {
        r.listed = true;
        t.ringPending[t.ringPendingCount++] = port;
    }
    if (r.pending >= kRingTxBatch) sendRing(r);
    return true;
}

void flushTx(HostThread& t) {
    xdpFlush(t);
    flushRings(t);
    TxBatch& b = t.tx;
    int i = 0;
    while (i < b.n) {
        int port = b.port[i], j = i;
        while (j < b.n && b.port[j] == port) j++;
        int fd = ports[port]->fds[0];
        PortCounters& c = countersOf(&t, port);
        int done = i;
        while (done < j) {
            int r = sendmmsg(fd, &b.msg[done], unsigned(j - done), 0);
            if (r > 0) {
                for (int k = done; k < done + r; k++) {
                    add(c.txPack, 1);
                    add(c.txByte, int64_t(b.iov[k].iov_len));
                }
                done += r;
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                add(c.txErr, 1);  // this frame was refused; go on with the next
                done++;
            }
        }
        i = j;
    }
    for (int k = 0; k < b.n; k++) giveSlot(b.slot[k]);
    b.n = 0;
}

namespace {

// Ring blocks read from one queue before the thread looks at its others.
constexpr int kRingBlocksPerRound = 4;

// Receive buffers: slot[i] is a buffer ready to receive into, or null when
// the library kept the last frame received there (a new one is taken before
// the next receive). Both the recvmmsg and the ring paths receive into them.
struct RxState {
    Slot* slot[kBatch] = {};
    mmsghdr msg[kBatch];
    iovec iov[kBatch];
    sockaddr_ll name[kBatch];
    alignas(cmsghdr) unsigned char control[kBatch][CMSG_SPACE(sizeof(tpacket_auxdata))];
    // The frames of one burst and the receive slot each came from.
    burst_frame burst[kBatch];
    int from[kBatch];
    int n = 0;
};

// The kernel hands a received 802.1Q tag over as metadata; put it back
// where it was on the wire. The only copy the host makes, and only for
// tagged frames on raw ports.
int restoreTag(unsigned char* frame, int len, const msghdr& h, PortCounters& c) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
        if (cm->cmsg_level != SOL_PACKET || cm->cmsg_type != PACKET_AUXDATA) continue;
        if (cm->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata))) continue;
        tpacket_auxdata aux;
        std::memcpy(&aux, CMSG_DATA(cm), sizeof aux);
        if (aux.tp_status & TP_STATUS_CSUMNOTREADY) add(c.rxCsumPartial, 1);
        bool tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) || aux.tp_vlan_tci != 0;
        if (!tagged) return len;
        unsigned tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : 0x8100;
        std::memmove(frame + 16, frame + 12, size_t(len - 12));
        zelko::put16(frame, 12, tpid);
        zelko::put16(frame, 14, aux.tp_vlan_tci);
        return len + 4;
    }
    return len;
}

}  // namespace

Slot* deliver(packet_context& ctx, PortCounters& c, int port, Slot* slot, int len) {
    add(c.rxPack, 1);
    add(c.rxByte, len);
    ctx.bufs[4] = slot->buf;
    ctx.bufHnds[4] = slot;
    ctx.stat = ifaceStat[port];
    processDataPacket(&ctx, len, port);
    Slot* left = ctx.bufs[4] ? static_cast<Slot*>(ctx.bufHnds[4]) : nullptr;
    ctx.bufs[4] = nullptr;
    ctx.bufHnds[4] = nullptr;
    refillContext(&ctx);
    return left;
}

namespace {

// A buffer from the pool, flushing the transmit batch to get one back if
// the pool is empty.
Slot* takeFrameSlot(HostThread& t) {
    Slot* s = takeSlot(t.pool);
    if (!s && t.tx.n) {
        flushTx(t);
        s = takeSlot(t.pool);
    }
    return s;
}

// Adds the frame in receive slot i, at the headroom of its buffer, to the
// burst.
void addToBurst(RxState& rx, PortCounters& c, int port, int i, int len) {
    add(c.rxPack, 1);
    add(c.rxByte, len);
    burst_frame& b = rx.burst[rx.n];
    b.buf = rx.slot[i]->buf;
    b.hnd = rx.slot[i];
    b.stat = ifaceStat[port];
    b.len = len;
    b.port = port;
    rx.from[rx.n++] = i;
}

// Hands the burst to the library in one call, the frames staying in the
// buffers they were received into; a buffer the library did not pass on
// goes back to its receive slot.
void runBurst(packet_context& ctx, RxState& rx) {
    if (rx.n == 0) return;
    processFrames(ctx, rx.burst, rx.n);
    for (int k = 0; k < rx.n; k++)
        rx.slot[rx.from[k]] = rx.burst[k].buf ? static_cast<Slot*>(rx.burst[k].hnd) : nullptr;
    rx.n = 0;
}

void receiveBatch(HostThread& t, packet_context& ctx, RxState& rx, const Queue& q) {
    Port& p = *ports[q.port];
    bool raw = p.cfg.kind == PortKind::raw;
    int m = 0;
    for (; m < kBatch; m++) {
        if (!rx.slot[m] && !(rx.slot[m] = takeFrameSlot(t))) break;
        rx.iov[m] = {rx.slot[m]->buf + ZELKO_HEADROOM, size_t(kMaxFrame)};
        msghdr& h = rx.msg[m].msg_hdr;
        h = msghdr{};
        h.msg_iov = &rx.iov[m];
        h.msg_iovlen = 1;
        if (raw) {
            h.msg_name = &rx.name[m];
            h.msg_namelen = sizeof(sockaddr_ll);
            h.msg_control = rx.control[m];
            h.msg_controllen = sizeof rx.control[m];
        }
    }
    if (m == 0) return;
    int got = recvmmsg(q.fd, rx.msg, unsigned(m), MSG_DONTWAIT, nullptr);
    if (got <= 0) return;  // EAGAIN, or an ICMP error reported on a UDP port
    PortCounters& c = countersOf(&t, q.port);
    for (int i = 0; i < got; i++) {
        const msghdr& h = rx.msg[i].msg_hdr;
        int len = int(rx.msg[i].msg_len);
        unsigned char* frame = rx.slot[i]->buf + ZELKO_HEADROOM;
        if (raw && rx.name[i].sll_pkttype == PACKET_OUTGOING) continue;
        if ((h.msg_flags & MSG_TRUNC) || len < 14) {
            add(c.rxErr, 1);  // truncated by the buffer, or not even a MAC header
            continue;
        }
        if (raw) len = restoreTag(frame, len, h, c);
        if (zelko::rd(p.admin) == 0 || !processDataPacket) {
            add(c.rxDrop, 1);
            continue;
        }
        addToBurst(rx, c, q.port, i, len);
    }
    runBurst(ctx, rx);
    flushTx(t);
}

// Copies a ring frame to the headroom of a buffer, putting back the 802.1Q
// tag that the kernel keeps in the frame's header, where it was on the wire.
int copyRingFrame(unsigned char* to, const unsigned char* from, int len, const tpacket3_hdr& h) {
    bool tagged = (h.tp_status & TP_STATUS_VLAN_VALID) || h.hv1.tp_vlan_tci != 0;
    if (!tagged) {
        std::memcpy(to, from, size_t(len));
        return len;
    }
    unsigned tpid = (h.tp_status & TP_STATUS_VLAN_TPID_VALID) ? h.hv1.tp_vlan_tpid : 0x8100;
    std::memcpy(to, from, 12);
    zelko::put16(to, 12, tpid);
    zelko::put16(to, 14, h.hv1.tp_vlan_tci);
    std::memcpy(to + 16, from + 12, size_t(len - 12));
    return len + 4;
}

// Runs the frames of the queue's next ring block through the library and
// gives the block back to the kernel. False when the kernel still owns it.
bool receiveBlock(HostThread& t, packet_context& ctx, RxState& rx, const Queue& q) {
    RxRing& r = *q.ring;
    unsigned char* base = r.map + size_t(r.next) * r.blockSize;
    auto* bd = reinterpret_cast<tpacket_block_desc*>(base);
    std::atomic_ref<uint32_t> status(bd->hdr.bh1.block_status);
    if (!(status.load(std::memory_order_acquire) & TP_STATUS_USER)) return false;
    Port& p = *ports[q.port];
    PortCounters& c = countersOf(&t, q.port);
    const bool up = zelko::rd(p.admin) != 0 && processDataPacket;
    size_t off = bd->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = bd->hdr.bh1.num_pkts; i > 0; i--) {
        if (off < sizeof(tpacket_block_desc) || off + sizeof(tpacket3_hdr) > r.blockSize) break;
        const auto& h = *reinterpret_cast<const tpacket3_hdr*>(base + off);
        const unsigned char* frame = base + off + h.tp_mac;
        const size_t room = r.blockSize - off;
        const auto* sll = reinterpret_cast<const sockaddr_ll*>(base + off + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
        if (h.tp_mac + size_t(h.tp_snaplen) > room) {
            add(c.rxErr, 1);  // a header the block cannot hold: never read past it
        } else if (sll->sll_pkttype != PACKET_OUTGOING) {
            if (h.tp_snaplen < h.tp_len || h.tp_len > unsigned(kMaxFrame) || h.tp_len < 14) {
                add(c.rxErr, 1);  // cut short by the ring, or not even a MAC header
            } else {
                if (h.tp_status & TP_STATUS_CSUMNOTREADY) add(c.rxCsumPartial, 1);
                if (!up) {
                    add(c.rxDrop, 1);
                } else {
                    // The ring is read into the receive slots, a burst at a time.
                    if (rx.n == kBatch) runBurst(ctx, rx);
                    const int k = rx.n;
                    if (rx.slot[k] || (rx.slot[k] = takeFrameSlot(t))) {
                        int len = copyRingFrame(rx.slot[k]->buf + ZELKO_HEADROOM, frame, int(h.tp_len), h);
                        addToBurst(rx, c, q.port, k, len);
                    } else {
                        add(c.rxDrop, 1);  // no buffer to copy it into
                    }
                }
            }
        }
        if (h.tp_next_offset == 0) break;
        off += h.tp_next_offset;
    }
    runBurst(ctx, rx);
    status.store(TP_STATUS_KERNEL, std::memory_order_release);
    r.next = (r.next + 1) % r.blocks;
    return true;
}

}  // namespace

namespace {

// A queue whose socket keeps reporting an error that cannot be consumed is
// left out of the poll for this long, so it cannot make the thread spin.
constexpr int kMuteMs = 100;

// Takes the error a socket reports (a raw port's interface went down or
// away, an ICMP error on a UDP port), counting it on the port, and drains
// its error queue. False when there was nothing to take.
bool consumeSocketError(HostThread& t, const Queue& q) {
    PortCounters& c = countersOf(&t, q.port);
    bool took = false;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(q.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        took = true;
        // A far end that is not listening (ECONNREFUSED on a UDP port) is
        // not a receive error.
        if (err == ENETDOWN || err == ENODEV || err == ENXIO) add(c.linkDown, 1);
        else if (err != ECONNREFUSED) add(c.rxErr, 1);
    }
    char scratch[256];
    for (int i = 0; i < 64; i++) {
        iovec iov{scratch, sizeof scratch};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        if (recvmsg(q.fd, &h, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        took = true;
    }
    return took;
}

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void packetLoop(HostThread* t, int stopFd) {
    bindThread(t);
    packet_context ctx{};
    ctx.scar = &t->pool;
    if (initContext(&ctx) != 0) {
        std::fprintf(stderr, "zelko: cannot create a packet context (buffer pool too small)\n");
        std::exit(1);
    }
    // Receive slots supply every frame buffer; the one the context was
    // given goes back to the pool.
    if (ctx.bufs[4]) giveSlot(static_cast<Slot*>(ctx.bufHnds[4]));
    ctx.bufs[4] = nullptr;
    ctx.bufHnds[4] = nullptr;

    auto* rx = new RxState;
    std::vector<pollfd> pfd;
    for (const Queue& q : t->queues) pfd.push_back({q.fd, POLLIN, 0});
    pfd.push_back({stopFd, POLLIN, 0});
    const size_t nq = t->queues.size();
    std::vector<int64_t> mutedUntil(nq, 0);
    size_t muted = 0;
    // Rings are read without waiting while they have blocks ready; poll
    // sleeps only when a round found nothing.
    int timeout = -1;
    for (;;) {
        int r = poll(pfd.data(), pfd.size(), muted ? (timeout < 0 ? kMuteMs : std::min(timeout, kMuteMs)) : timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::perror("zelko: poll");
            break;
        }
        if (pfd[nq].revents) break;
        if (muted) {
            int64_t now = nowMs();
            for (size_t i = 0; i < nq; i++)
                if (pfd[i].fd < 0 && now >= mutedUntil[i]) {
                    pfd[i].fd = t->queues[i].fd;
                    muted--;
                }
        }
        bool busy = false;
        for (size_t i = 0; i < nq; i++) {
            const Queue& q = t->queues[i];
            // An error (POLLERR) stays reported until it is taken: a raw
            // port whose link went down and up would wake poll forever.
            bool took = (pfd[i].revents & POLLERR) && consumeSocketError(*t, q);
            if ((pfd[i].revents & (POLLERR | POLLHUP | POLLNVAL)) && !took && !(pfd[i].revents & POLLIN) &&
                pfd[i].fd >= 0) {
                pfd[i].fd = ~pfd[i].fd;
                mutedUntil[i] = nowMs() + kMuteMs;
                muted++;
            }
            if (q.xsk) {
                bool got = false;
                for (int b = 0; b < kRingBlocksPerRound && xdpReceive(*t, ctx, q); b++) got = true;
                if (got) flushTx(*t);
                busy |= got;
            } else if (q.ring) {
                for (int b = 0; b < kRingBlocksPerRound && receiveBlock(*t, ctx, *rx, q); b++) busy = true;
                if (busy) flushTx(*t);
            } else if (pfd[i].revents & POLLIN) {
                receiveBatch(*t, ctx, *rx, q);
            }
            pfd[i].revents = 0;
        }
        timeout = busy ? 0 : -1;
    }
    flushTx(*t);
    for (Slot* s : rx->slot) giveSlot(s);
    delete rx;
}

void processFrames(packet_context& ctx, burst_frame* burst, int n) {
    if (processDataBurst) {
        processDataBurst(&ctx, burst, n);
        return;
    }
    for (int k = 0; k < n; k++) {
        burst_frame& b = burst[k];
        ctx.bufs[4] = b.buf;
        ctx.bufHnds[4] = b.hnd;
        ctx.stat = b.stat;
        processDataPacket(&ctx, b.len, b.port);
        b.buf = ctx.bufs[4];
        b.hnd = ctx.bufs[4] ? ctx.bufHnds[4] : nullptr;
        ctx.bufs[4] = nullptr;
        ctx.bufHnds[4] = nullptr;
        refillContext(&ctx);
    }
}

}  // namespace zhost

using namespace zhost;

extern "C" ZELKO_API int allocPack(void** hnd, unsigned char** buf, int size, void* scar) {
    auto* pool = static_cast<BufPool*>(scar);
    if (!pool || !hnd || !buf || size < 0 || size > ZELKO_BUF_SIZE) return 1;
    Slot* s = takeSlot(*pool);
    if (!s) {
        // Buffers waiting in this thread's transmit batch come back on a flush.
        HostThread* t = currentThread();
        if (t && &t->pool == pool && t->tx.n) {
            flushTx(*t);
            s = takeSlot(*pool);
        }
    }
    if (!s) return 1;
    *hnd = s;
    *buf = s->buf;
    return 0;
}

extern "C" ZELKO_API int sendPack(void* hnd, unsigned char* frame, int len, int port) {
    if (port < 0 || port >= portCount || !ports[port] || !frame || len <= 0) return 0;
    Port& p = *ports[port];
    HostThread* t = currentThread();
    PortCounters& c = countersOf(t, port);
    if (zelko::rd(p.admin) == 0 || len > kMaxFrame + 8) {
        add(c.txDrop, 1);
        return 0;
    }
    int mtu = zelko::rd(p.mtu);
    if (mtu > 0 && len - macHeaderLen(frame, len) > mtu) {
        add(c.txDrop, 1);
        return 0;
    }
    if (p.pcap) {
        // Written at once; the buffer stays with the library.
        if (pcapWrite(p, frame, len)) {
            add(c.txPack, 1);
            add(c.txByte, len);
        } else {
            add(c.txDrop, 1);  // no output file, or it cannot take more
        }
        return 0;
    }
    auto* slot = static_cast<Slot*>(hnd);
    if (!t || !t->batched || !slot || slot->pool != &t->pool) {
        // Not a packet thread (the command thread's packet-out): send now and
        // leave the buffer with the library.
        ssize_t r = send(p.fds[0], frame, size_t(len), 0);
        if (r == len) {
            add(c.txPack, 1);
            add(c.txByte, len);
        } else {
            add(c.txErr, 1);
        }
        return 0;
    }
    // An xdp port sends from the buffer itself, which the ring then holds.
    if (p.xdp)
        if (int r = xdpSend(*t, p, slot, frame, len, c); r >= 0) return r;
    // Frames that fit go through the ring and the library keeps its buffer.
    if (TxRing* r = t->txRing[port]; r && len <= r->maxLen) {
        if (ringFrame(*t, *r, port, frame, len)) {
            add(c.txPack, 1);
            add(c.txByte, len);
        } else {
            add(c.txErr, 1);
        }
        return 0;
    }
    TxBatch& b = t->tx;
    if (b.n == kBatch) flushTx(*t);
    int k = b.n++;
    b.slot[k] = slot;
    b.port[k] = port;
    b.iov[k] = {frame, size_t(len)};
    b.msg[k].msg_hdr = msghdr{};
    b.msg[k].msg_hdr.msg_iov = &b.iov[k];
    b.msg[k].msg_hdr.msg_iovlen = 1;
    return 1;
}
