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

#include "core/util.h"
#include "host/lib.h"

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

void flushTx(HostThread& t) {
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

struct RxState {
    Slot* slot[kBatch] = {};
    mmsghdr msg[kBatch];
    iovec iov[kBatch];
    sockaddr_ll name[kBatch];
    alignas(cmsghdr) unsigned char control[kBatch][CMSG_SPACE(sizeof(tpacket_auxdata))];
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

void receiveBatch(HostThread& t, packet_context& ctx, RxState& rx, const Queue& q) {
    Port& p = *ports[q.port];
    bool raw = p.spec.kind == PortKind::raw;
    int m = 0;
    for (; m < kBatch; m++) {
        if (!rx.slot[m]) {
            rx.slot[m] = takeSlot(t.pool);
            if (!rx.slot[m] && t.tx.n) {
                flushTx(t);
                rx.slot[m] = takeSlot(t.pool);
            }
            if (!rx.slot[m]) break;
        }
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
    iface_stat* stat = ifaceStat[q.port];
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
        add(c.rxPack, 1);
        add(c.rxByte, len);
        ctx.bufs[4] = rx.slot[i]->buf;
        ctx.bufHnds[4] = rx.slot[i];
        ctx.stat = stat;
        processDataPacket(&ctx, len, q.port);
        // The library leaves the frame buffer or gives it to sendPack.
        rx.slot[i] = ctx.bufs[4] ? static_cast<Slot*>(ctx.bufHnds[4]) : nullptr;
        ctx.bufs[4] = nullptr;
        ctx.bufHnds[4] = nullptr;
        refillContext(&ctx);
    }
    flushTx(t);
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
    for (;;) {
        int r = poll(pfd.data(), pfd.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::perror("zelko: poll");
            break;
        }
        if (pfd[nq].revents) break;
        for (size_t i = 0; i < nq; i++)
            if (pfd[i].revents) receiveBatch(*t, ctx, *rx, t->queues[i]);
    }
    flushTx(*t);
    for (Slot* s : rx->slot) giveSlot(s);
    delete rx;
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
