#include "host/xdp.h"

#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/if_xdp.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xdp/libxdp.h>
#include <xdp/xsk.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <vector>

#include "base/shared.h"
#include "host/lib.h"

namespace zhost {

namespace {

// Ring geometry. A UMEM chunk is one page; the kernel writes a frame at the
// chunk's start plus its own 256 bytes plus our headroom, which together
// are the library's 512, so the frame lands where the library reads it.
constexpr unsigned kChunk = 4096;
constexpr unsigned kFillRing = 512;
constexpr unsigned kCompRing = 512;
constexpr unsigned kRxRing = 512;
constexpr unsigned kTxRing = 256;
// Buffers kept in each fill ring: 256, less where a thread receives on many
// queues, so that its pinned memory stays near 1024 fill buffers.
unsigned fillTarget(int receiveQueues) {
    unsigned n = receiveQueues > 0 ? 1024u / unsigned(receiveQueues) : 256u;
    return n < 64 ? 64 : n > 256 ? 256 : n;
}
constexpr int kMaxTxLen = int(kChunk);
static_assert(ZELKO_HEADROOM >= XDP_PACKET_HEADROOM);

// Frames a copy-mode kick may send (kernels since 6.16; 32 before, and
// where the option is unknown).
#ifndef XDP_MAX_TX_SKB_BUDGET
#define XDP_MAX_TX_SKB_BUDGET 9
#endif

}  // namespace

struct XdpSocket {
    xsk_socket* xsk = nullptr;
    xsk_ring_cons rx{}, comp{};
    xsk_ring_prod tx{}, fill{};
    int fd = -1;
    int port = 0;
    int queue = 0;
    bool receives = false;
    unsigned filled = 0;    // buffers the fill ring holds for the kernel
    unsigned inFlight = 0;  // frames sent whose buffers have not come back
    bool kick = false;      // frames queued since the last kick
};

struct XdpThread {
    xsk_umem* umem = nullptr;
    xsk_ring_prod fill0{};  // the UMEM's own rings, until its first socket takes them over
    xsk_ring_cons comp0{};
    unsigned char* base = nullptr;  // the pool's memory, offset 0 of the UMEM
    uint64_t size = 0;
    XdpSocket* tx[ZELKO_MAX_PORTS] = {};  // the socket this thread sends on, per port
    unsigned fillTarget = 256;
    std::vector<XdpSocket*> sockets;
};

struct XdpPort {
    int ifindex = 0;
    int rxQueues = 1, txQueues = 1;
    std::vector<int> receive;  // the queues the port receives on
    // Queues some socket of ours is bound to, shared by the xdp ports of one
    // interface.
    std::shared_ptr<std::vector<bool>> taken;
    bool warned = false;  // the "sends without a socket" note is given once
};

namespace {

std::string xdpError(int err, const Port& p, int queue, const char* what);

std::mutex setupLock;  // start-up only: threads are set up one by one anyway
std::vector<XdpSocket*> allSockets;

// The program that hands an interface's frames to our sockets: libxdp's
// default one, attached through a BPF link so that it leaves the interface
// with the process, however the process ends.
struct XdpProgram {
    int ifindex = 0;
    xdp_program* prog = nullptr;
    bpf_link* link = nullptr;
    int mapFd = -1;  // queue number -> socket
};
std::vector<XdpProgram*> programs;

XdpProgram* programFor(const Port& p, std::string& err) {
    for (XdpProgram* x : programs)
        if (x->ifindex == p.ifindex) return x;
    auto fail = [&](int e, const std::string& what) {
        err = "port " + std::to_string(p.number) + " (" + p.cfg.text + "): " + what + ": " + std::strerror(e);
        return nullptr;
    };
    xdp_program* prog = xdp_program__find_file("xsk_def_xdp_prog.o", nullptr, nullptr);
    if (long e = libxdp_get_error(prog); e || !prog)
        return fail(int(e ? -e : ENOENT), "libxdp's xsk_def_xdp_prog.o");
    bpf_object* obj = xdp_program__bpf_obj(prog);
    bpf_map* map = bpf_object__find_map_by_name(obj, "xsks_map");
    bpf_program* bp = bpf_object__find_program_by_name(obj, "xsk_def_prog");
    if (!map || !bp) return fail(ENOENT, "xsk_def_xdp_prog.o has no xsks_map or xsk_def_prog");
    bpf_map__set_max_entries(map, uint32_t(std::max(p.xdp->rxQueues, p.xdp->txQueues)));
    if (int rc = bpf_object__load(obj); rc != 0) {
        err = "port " + std::to_string(p.number) + " (" + p.cfg.text + "): " + xdpError(-rc, p, 0, "loading the XDP program");
        return nullptr;
    }
    bpf_link* link = bpf_program__attach_xdp(bp, p.ifindex);
    if (!link) {
        int e = errno;
        uint32_t id = 0;
        if (e == EBUSY && bpf_xdp_query_id(p.ifindex, 0, &id) == 0 && id) {
            err = "port " + std::to_string(p.number) + " (" + p.cfg.text + "): " + p.cfg.ifname +
                  " already has an XDP program (id " + std::to_string(id) + "), attached by something else";
            return nullptr;
        }
        err = "port " + std::to_string(p.number) + " (" + p.cfg.text + "): " +
              xdpError(e, p, 0, "attaching the XDP program");
        return nullptr;
    }
    auto* x = new XdpProgram{p.ifindex, prog, link, bpf_map__fd(map)};
    programs.push_back(x);
    return x;
}

int countQueues(const std::string& ifname, const char* prefix) {
    std::string path = "/sys/class/net/" + ifname + "/queues";
    DIR* d = opendir(path.c_str());
    if (!d) return 1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) n++;
    closedir(d);
    return n > 0 ? n : 1;
}

// What the kernel's refusal means for the user.
std::string xdpError(int err, const Port& p, int queue, const char* what) {
    std::string q = "queue " + std::to_string(queue) + " of " + p.cfg.ifname;
    switch (err) {
    case EPERM:
    case EACCES: return std::string(what) + ": not permitted (AF_XDP needs root: CAP_NET_ADMIN, CAP_NET_RAW and CAP_BPF)";
    case EBUSY: return std::string(what) + ": " + q + " is busy (another AF_XDP socket or XDP program holds it)";
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT: return std::string(what) + ": " + p.cfg.ifname + " or this kernel does not support AF_XDP";
    case ENOMEM:
    case ENOBUFS: return std::string(what) + ": cannot lock the buffer memory (locked-memory limit too low?)";
    default: return std::string(what) + " on " + q + ": " + std::strerror(err);
    }
}

// The frames of a batch were written by the kernel on the CPU that received
// them, so their first bytes are a cache miss here: asked for as the
// descriptors are read, the misses of a batch overlap.
inline void prefetchFrame(const unsigned char* p) {
#if defined(__x86_64__)
    // An instruction of its own: GCC drops a __builtin_prefetch of an
    // address read from the ring.
    asm volatile("prefetcht0 %0" : : "m"(*p));
#else
    __builtin_prefetch(p);
#endif
}

// Runs the received frames through the library as one burst, each in the
// buffer it was received into, and takes back the buffers it did not send.
void runBurst(packet_context& ctx, burst_frame* burst, int n) {
    if (n == 0) return;
    processFrames(ctx, burst, n);
    for (int k = 0; k < n; k++)
        if (burst[k].buf) giveSlot(static_cast<Slot*>(burst[k].hnd));
}

Slot* slotAt(HostThread& t, uint64_t addr) {
    uint64_t i = addr / ZELKO_BUF_SIZE;
    return i < t.pool.slots.size() ? &t.pool.slots[i] : nullptr;
}

// Keeps the fill ring stocked from the thread's pool.
void refill(HostThread& t, XdpSocket& s) {
    const unsigned target = t.xdp->fillTarget;
    unsigned want = target > s.filled ? target - s.filled : 0;
    if (want > t.pool.free.size()) want = unsigned(t.pool.free.size());
    if (want == 0) return;
    uint32_t idx = 0;
    unsigned got = xsk_ring_prod__reserve(&s.fill, want, &idx);
    for (unsigned i = 0; i < got; i++) {
        Slot* slot = takeSlot(t.pool);
        *xsk_ring_prod__fill_addr(&s.fill, idx + i) = uint64_t(slot->buf - t.xdp->base);
    }
    xsk_ring_prod__submit(&s.fill, got);
    s.filled += got;
}

// Buffers of sent frames back to the pool.
void reap(HostThread& t, XdpSocket& s) {
    if (s.inFlight == 0) return;
    uint32_t idx = 0;
    unsigned n = xsk_ring_cons__peek(&s.comp, kCompRing, &idx);
    for (unsigned i = 0; i < n; i++) {
        uint64_t addr = xsk_umem__extract_addr(*xsk_ring_cons__comp_addr(&s.comp, idx + i));
        giveSlot(slotAt(t, addr));
    }
    xsk_ring_cons__release(&s.comp, n);
    s.inFlight -= n < s.inFlight ? n : s.inFlight;
}

// A kick is a system call, made only while the kernel asks for one: always
// in copy mode, where the frames are sent inside the call, a bounded number
// a call; a zero-copy driver asks only when it has stopped looking at the
// ring. Kick until the ring is drained, the kernel pushes back, or enough
// tries were made that a stuck peer cannot hold the thread; frames left
// over are kicked again at the next flush.
void kickTx(XdpSocket& s) {
    for (int tries = 0; tries < 16; tries++) {
        if (xsk_prod_nb_free(&s.tx, kTxRing) == kTxRing) break;
        if (!xsk_ring_prod__needs_wakeup(&s.tx)) break;
        if (sendto(s.fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0) < 0 && errno != EAGAIN && errno != EBUSY &&
            errno != EINTR)
            break;  // ENOBUFS, ENETDOWN: the frames wait for the next kick
    }
    s.kick = xsk_prod_nb_free(&s.tx, kTxRing) != kTxRing && xsk_ring_prod__needs_wakeup(&s.tx);
}

XdpSocket* openSocket(HostThread& t, Port& p, int queue, bool receives, std::string& err) {
    auto* s = new XdpSocket;
    s->port = p.number;
    s->queue = queue;
    s->receives = receives;
    xsk_socket_config cfg{};
    cfg.rx_size = receives ? kRxRing : 0;
    cfg.tx_size = kTxRing;
    // The program is ours (programFor), not libxdp's.
    cfg.libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD;
    cfg.bind_flags = XDP_USE_NEED_WAKEUP;  // zero-copy where offered, copy mode otherwise
    int rc = xsk_socket__create_shared(&s->xsk, p.cfg.ifname.c_str(), uint32_t(queue), t.xdp->umem,
                                       receives ? &s->rx : nullptr, &s->tx, &s->fill, &s->comp, &cfg);
    if (rc != 0) {
        err = "port " + std::to_string(p.number) + " (" + p.cfg.text + "): " +
              xdpError(-rc, p, queue, receives ? "AF_XDP socket" : "AF_XDP sending socket");
        delete s;
        return nullptr;
    }
    s->fd = xsk_socket__fd(s->xsk);
    int budget = int(kTxRing);
    setsockopt(s->fd, SOL_XDP, XDP_MAX_TX_SKB_BUDGET, &budget, sizeof budget);
    if (receives) {
        XdpProgram* prog = programFor(p, err);
        if (!prog) return nullptr;
        if (int e = xsk_socket__update_xskmap(s->xsk, prog->mapFd); e != 0) {
            err = "port " + std::to_string(p.number) + " (" + p.cfg.text + "): " +
                  xdpError(-e, p, queue, "adding the socket to the XDP program's map");
            return nullptr;
        }
    }
    t.xdp->sockets.push_back(s);
    allSockets.push_back(s);
    if (receives) refill(t, *s);
    return s;
}

}  // namespace

bool openXdp(Port& p, std::string& err) {
    p.ifindex = int(if_nametoindex(p.cfg.ifname.c_str()));
    if (p.ifindex == 0) return err = "no such interface '" + p.cfg.ifname + "'", false;
    auto* x = new XdpPort;
    x->ifindex = p.ifindex;
    x->rxQueues = countQueues(p.cfg.ifname, "rx-");
    x->txQueues = countQueues(p.cfg.ifname, "tx-");
    if (p.cfg.queue >= 0 && p.cfg.queue >= x->rxQueues) {
        err = "queue " + std::to_string(p.cfg.queue) + " does not exist: " + p.cfg.ifname + " has " +
              std::to_string(x->rxQueues) + " receive queue" + (x->rxQueues > 1 ? "s" : "");
        delete x;
        return false;
    }
    if (p.cfg.queue >= 0) x->receive.push_back(p.cfg.queue);
    else
        for (int q = 0; q < x->rxQueues; q++) x->receive.push_back(q);
    // Another xdp port on the same interface and queue would be refused by
    // the kernel later with less to say.
    for (int i = 0; i < ZELKO_MAX_PORTS; i++) {
        if (!ports[i] || !ports[i]->xdp || ports[i]->cfg.ifname != p.cfg.ifname) continue;
        for (int q : x->receive)
            for (int other : ports[i]->xdp->receive)
                if (q == other) {
                    err = "queue " + std::to_string(q) + " of " + p.cfg.ifname + " is already port " +
                          std::to_string(i) + "'s";
                    delete x;
                    return false;
                }
    }
    for (int i = 0; i < ZELKO_MAX_PORTS && !x->taken; i++)
        if (ports[i] && ports[i]->xdp && ports[i]->cfg.ifname == p.cfg.ifname) x->taken = ports[i]->xdp->taken;
    if (!x->taken) x->taken = std::make_shared<std::vector<bool>>(size_t(std::max(x->rxQueues, x->txQueues)), false);
    for (int q : x->receive) (*x->taken)[size_t(q)] = true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, p.cfg.ifname.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFMTU, &ifr) == 0) p.kernelMtu = ifr.ifr_mtu;
        close(fd);
    }
    p.mtu = p.kernelMtu;
    if (p.kernelMtu + 18 > int(kChunk - ZELKO_HEADROOM))
        std::fprintf(stderr,
                     "zelko: port %d (%s): %s has MTU %d; frames longer than %u bytes cannot be received on an xdp "
                     "port and are dropped by the kernel\n",
                     p.number, p.cfg.text.c_str(), p.cfg.ifname.c_str(), p.kernelMtu, kChunk - ZELKO_HEADROOM);
    // The port's plain sending socket (and what link state is read through).
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = xdpError(errno, p, 0, "AF_PACKET socket");
        delete x;
        return false;
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = 0;
    sll.sll_ifindex = p.ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        err = std::string("bind: ") + std::strerror(errno);
        close(fd);
        delete x;
        return false;
    }
    p.fds.push_back(fd);
    p.xdp = x;
    // libxdp and libbpf explain their failures themselves, at length; the
    // reason reaches the user through the error returned instead.
    static bool quiet = [] {
        libxdp_set_print(nullptr);
        libbpf_set_print(nullptr);
        return true;
    }();
    (void)quiet;
    return true;
}

std::vector<int> xdpReceiveQueues(const Port& p) { return p.xdp ? p.xdp->receive : std::vector<int>(); }

int xdpExtraSlots(int receiveQueues, int xdpPorts) {
    return receiveQueues * int(fillTarget(receiveQueues) + kBatch) + xdpPorts * int(kTxRing);
}

bool setupXdpThread(HostThread& t, std::string& err) {
    std::lock_guard<std::mutex> g(setupLock);
    bool any = false;
    for (const Queue& q : t.queues) any |= q.xdpQueue >= 0;
    for (int i = 0; i < portCount && !any; i++) any = ports[i] && ports[i]->xdp;
    if (!any) return true;
    t.xdp = new XdpThread;
    int receiveQueues = 0;
    for (const Queue& q : t.queues) receiveQueues += q.xdpQueue >= 0;
    t.xdp->fillTarget = fillTarget(receiveQueues);
    t.xdp->base = t.pool.mem;
    t.xdp->size = uint64_t(t.pool.slots.size()) * ZELKO_BUF_SIZE;
    xsk_umem_config uc{};
    uc.fill_size = kFillRing;
    uc.comp_size = kCompRing;
    uc.frame_size = kChunk;
    uc.frame_headroom = ZELKO_HEADROOM - XDP_PACKET_HEADROOM;
    uc.flags = XDP_UMEM_UNALIGNED_CHUNK_FLAG;  // buffers are not chunk-aligned multiples
    int rc = xsk_umem__create(&t.xdp->umem, t.xdp->base, t.xdp->size, &t.xdp->fill0, &t.xdp->comp0, &uc);
    if (rc != 0) {
        const Port* p = nullptr;
        for (int i = 0; i < portCount && !p; i++)
            if (ports[i] && ports[i]->xdp) p = ports[i];
        err = xdpError(-rc, *p, 0, "AF_XDP memory");
        return false;
    }
    for (Queue& q : t.queues) {
        if (q.xdpQueue < 0) continue;
        XdpSocket* s = openSocket(t, *ports[q.port], q.xdpQueue, true, err);
        if (!s) return false;
        q.xsk = s;
        q.fd = s->fd;
        t.xdp->tx[q.port] = s;
    }
    for (int i = 0; i < portCount; i++) {
        Port* p = ports[i];
        if (!p || !p->xdp || t.xdp->tx[i]) continue;
        XdpPort& x = *p->xdp;
        int spare = -1;
        for (int k = 0; k < x.txQueues && spare < 0; k++)
            if (!(*x.taken)[size_t(k)]) spare = k;
        if (spare < 0) {
            if (!x.warned)
                std::fprintf(stderr,
                             "zelko: port %d (%s): %s has no queue left for a sending socket of every packet "
                             "thread; threads without one send to it through AF_PACKET\n",
                             i, p->cfg.text.c_str(), p->cfg.ifname.c_str());
            x.warned = true;
            continue;
        }
        (*x.taken)[size_t(spare)] = true;
        XdpSocket* s = openSocket(t, *p, spare, false, err);
        if (!s) return false;
        t.xdp->tx[i] = s;
    }
    return true;
}

bool xdpReceive(HostThread& t, packet_context& ctx, const Queue& q) {
    XdpSocket& s = *q.xsk;
    uint32_t idx = 0;
    unsigned n = xsk_ring_cons__peek(&s.rx, kBatch, &idx);
    if (n == 0) {
        refill(t, s);
        if (xsk_ring_prod__needs_wakeup(&s.fill)) recvfrom(s.fd, nullptr, 0, MSG_DONTWAIT, nullptr, nullptr);
        return false;
    }
    Port& p = *ports[q.port];
    PortCounters& c = t.counters->port[q.port];
    const bool up = zelko::rd(p.admin) != 0 && processDataPacket;
    burst_frame burst[kBatch];
    int m = 0;
    for (unsigned i = 0; i < n; i++) {
        const xdp_desc* d = xsk_ring_cons__rx_desc(&s.rx, idx + i);
        uint64_t base = xsk_umem__extract_addr(d->addr);
        uint64_t data = xsk_umem__add_offset_to_addr(d->addr);
        s.filled -= s.filled ? 1 : 0;
        Slot* slot = slotAt(t, base);
        // Every buffer this thread gave the kernel starts a pool slot; a
        // descriptor that does not is not ours to touch.
        if (!slot || base % ZELKO_BUF_SIZE) {
            zelko::bump(c.rxErr, 1);
            continue;
        }
        uint64_t off = data - base;
        int len = int(d->len);
        if (len < 14 || len > kMaxFrame || off + uint64_t(len) > ZELKO_BUF_SIZE) {
            zelko::bump(c.rxErr, 1);
            giveSlot(slot);
            continue;
        }
        if (!up) {
            zelko::bump(c.rxDrop, 1);
            giveSlot(slot);
            continue;
        }
        if (off != ZELKO_HEADROOM) std::memmove(slot->buf + ZELKO_HEADROOM, slot->buf + off, size_t(len));
        prefetchFrame(slot->buf + ZELKO_HEADROOM);
        zelko::bump(c.rxPack, 1);
        zelko::bump(c.rxByte, len);
        burst[m++] = burst_frame{slot->buf, slot, ifaceStat[q.port], len, q.port};
    }
    // The descriptors are read; the buffers stay ours until given back.
    xsk_ring_cons__release(&s.rx, n);
    runBurst(ctx, burst, m);
    refill(t, s);
    return true;
}

int xdpSend(HostThread& t, const Port& p, Slot* slot, const unsigned char* frame, int len, PortCounters& c) {
    if (!t.xdp || !slot || slot->pool != &t.pool || len > kMaxTxLen) return -1;
    XdpSocket* s = t.xdp->tx[p.number];
    if (!s) return -1;
    if (frame < slot->buf || frame + len > slot->buf + ZELKO_BUF_SIZE) return -1;
    uint64_t off = uint64_t(frame - t.xdp->base);
    uint32_t idx = 0;
    if (xsk_ring_prod__reserve(&s->tx, 1, &idx) != 1) {
        kickTx(*s);
        reap(t, *s);
        if (xsk_ring_prod__reserve(&s->tx, 1, &idx) != 1) {
            zelko::bump(c.txErr, 1);  // the ring is full: the frame is refused
            return 0;
        }
    }
    xdp_desc* d = xsk_ring_prod__tx_desc(&s->tx, idx);
    d->addr = off;
    d->len = uint32_t(len);
    d->options = 0;
    xsk_ring_prod__submit(&s->tx, 1);
    s->inFlight++;
    s->kick = true;
    zelko::bump(c.txPack, 1);
    zelko::bump(c.txByte, len);
    return 1;
}

void xdpFlush(HostThread& t) {
    if (!t.xdp) return;
    for (XdpSocket* s : t.xdp->sockets) {
        if (s->kick) kickTx(*s);
        reap(t, *s);
    }
}

XdpCounters xdpCounters(const Port& p) {
    XdpCounters sum;
    std::lock_guard<std::mutex> g(setupLock);
    for (const XdpSocket* s : allSockets) {
        if (s->port != p.number) continue;
        xdp_statistics st{};
        socklen_t len = sizeof st;
        if (getsockopt(s->fd, SOL_XDP, XDP_STATISTICS, &st, &len) != 0) continue;
        sum.rxDropped += int64_t(st.rx_dropped);
        sum.rxRingFull += int64_t(st.rx_ring_full);
        sum.fillEmpty += int64_t(st.rx_fill_ring_empty_descs);
        sum.txInvalid += int64_t(st.tx_invalid_descs);
        sum.sockets++;
    }
    return sum;
}

void closeXdpPorts() {
    std::lock_guard<std::mutex> g(setupLock);
    for (XdpSocket* s : allSockets) xsk_socket__delete(s->xsk);
    allSockets.clear();
    for (XdpProgram* x : programs) bpf_link__destroy(x->link);
    programs.clear();
}

}  // namespace zhost
