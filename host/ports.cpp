// Opening the ports' sockets, and the host-side port counters.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/bytes.h"
#include "base/shared.h"
#include "host/pcap.h"
#include "host/ports.h"
#include "host/xdp.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace zhost {

Port* ports[ZELKO_MAX_PORTS];
int portCount;

namespace {

constexpr int kMaxBlocks = 1024;
CounterBlock* blocks[kMaxBlocks];
int blockCount;
std::mutex blockLock;  // start-up only

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Socket buffers large enough to ride out a burst while a packet thread is
// busy with the rest of its batch. As root the system limit can be passed.
void bigBuffers(int fd) {
    int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // A full send queue must not stall a packet thread for long.
    timeval tv{0, 10000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool openUdp(Port& p, std::string& err) {
    int fd = socket(p.cfg.local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err = sysError("socket"), false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (p.cfg.local.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&p.cfg.local.addr), p.cfg.local.len) != 0) {
        err = sysError(("bind " + p.cfg.local.text).c_str());
        close(fd);
        return false;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&p.cfg.remote.addr), p.cfg.remote.len) != 0) {
        err = sysError(("connect " + p.cfg.remote.text).c_str());
        close(fd);
        return false;
    }
    bigBuffers(fd);
    p.fds.push_back(fd);
    return true;
}

// A ring block holds the largest frame with its ring header. The retire
// timeout bounds how long a frame waits in a block that is not full yet
// (light traffic: a ping); under load blocks fill or time out every
// millisecond and are read whole.
constexpr unsigned kRingBlockSize = 1u << 17;
constexpr unsigned kRingBlocks = 64;
constexpr unsigned kRingFrameSize = 2048;  // V3 packs frames; this only has to divide a block

// Gives a fresh, unbound socket a TPACKET_V3 receive ring. Null (socket
// unchanged) when the kernel refuses one: the queue then reads with
// recvmmsg.
RxRing* addRing(int fd) {
    int v3 = TPACKET_V3;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v3, sizeof v3) != 0) return nullptr;
    tpacket_req3 req{};
    req.tp_block_size = kRingBlockSize;
    req.tp_block_nr = kRingBlocks;
    req.tp_frame_size = kRingFrameSize;
    req.tp_frame_nr = kRingBlockSize / kRingFrameSize * kRingBlocks;
    req.tp_retire_blk_tov = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
        int v1 = TPACKET_V1;
        setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v1, sizeof v1);
        return nullptr;
    }
    size_t bytes = size_t(kRingBlockSize) * kRingBlocks;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
        tpacket_req3 none{};
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
        int v1 = TPACKET_V1;
        setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v1, sizeof v1);
        return nullptr;
    }
    return new RxRing{static_cast<unsigned char*>(map), kRingBlockSize, kRingBlocks, 0};
}

bool openRawQueue(Port& p, int fanoutGroup, bool fanout, std::string& err) {
    // Protocol 0 until bound: nothing is queued to the socket before its
    // ring exists.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return err = sysError("AF_PACKET socket"), false;
    RxRing* ring = addRing(fd);
    auto fail = [&](const char* what) {
        err = sysError(what);
        if (ring) {
            munmap(ring->map, ring->blockSize * ring->blocks);
            delete ring;
        }
        close(fd);
        return false;
    };
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = p.ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return fail("bind");
    packet_mreq mr{};
    mr.mr_ifindex = p.ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) return fail("promiscuous mode");
    int one = 1;
    // Our own transmissions must not come back as received frames; older
    // kernels lack the option, and the receive loop also skips them.
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // Without a ring the kernel strips a received 802.1Q tag into metadata;
    // auxdata gives it back so the frame can be restored as it was on the
    // wire. (A ring frame carries the tag in its header.)
    if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0) return fail("PACKET_AUXDATA");
    bigBuffers(fd);
    if (fanout) {
        int arg = (fanoutGroup & 0xffff) | (PACKET_FANOUT_HASH << 16);
        if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) return fail("PACKET_FANOUT");
    }
    p.fds.push_back(fd);
    p.rings.push_back(ring);
    return true;
}

// Transmit ring geometry: frames hold a standard MTU with tags; longer ones
// take the sendmmsg path.
constexpr unsigned kTxFrameSize = 2048;
constexpr unsigned kTxBlockSize = 1u << 16;
constexpr unsigned kTxBlocks = 16;

}  // namespace

TxRing* openTxRing(const Port& p, std::string& err) {
    // Protocol 0: the socket only sends.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return err = sysError("AF_PACKET socket"), nullptr;
    auto fail = [&](const char* what) {
        err = sysError(what);
        close(fd);
        return nullptr;
    };
    int v2 = TPACKET_V2, one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v2, sizeof v2) != 0) return fail("TPACKET_V2");
    // A frame the interface refuses is discarded, not left to block the ring.
    if (setsockopt(fd, SOL_PACKET, PACKET_LOSS, &one, sizeof one) != 0) return fail("PACKET_LOSS");
    // With a virtio header the kernel copies each frame whole rather than
    // lending it the ring's pages, which a veth would copy again anyway.
    if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) return fail("PACKET_VNET_HDR");
    // Straight to the driver: a veth or other software device has no queue
    // to wait in anyway.
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    tpacket_req req{};
    req.tp_block_size = kTxBlockSize;
    req.tp_block_nr = kTxBlocks;
    req.tp_frame_size = kTxFrameSize;
    req.tp_frame_nr = kTxBlockSize / kTxFrameSize * kTxBlocks;
    if (setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &req, sizeof req) != 0) return fail("PACKET_TX_RING");
    size_t bytes = size_t(kTxBlockSize) * kTxBlocks;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) return fail("transmit ring mmap");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = 0;
    sll.sll_ifindex = p.ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        munmap(map, bytes);
        return fail("bind");
    }
    auto* r = new TxRing;
    r->fd = fd;
    r->map = static_cast<unsigned char*>(map);
    r->frames = req.tp_frame_nr;
    r->frameSize = kTxFrameSize;
    // The kernel takes the interface MTU, the MAC header and one tag.
    int room = int(kTxFrameSize - TPACKET_ALIGN(sizeof(tpacket2_hdr)) - sizeof(VnetHdr));
    r->maxLen = p.kernelMtu > 0 && p.kernelMtu + 18 < room ? p.kernelMtu + 18 : room;
    return r;
}

namespace {

bool openRaw(Port& p, int queues, std::string& err) {
    p.ifindex = int(if_nametoindex(p.cfg.ifname.c_str()));
    if (p.ifindex == 0) return err = "no such interface '" + p.cfg.ifname + "'", false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, p.cfg.ifname.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFMTU, &ifr) == 0) p.kernelMtu = ifr.ifr_mtu;
        close(fd);
    }
    p.mtu = p.kernelMtu;
    int group = (getpid() * 131 + p.number) & 0xffff;
    for (int q = 0; q < queues; q++)
        if (!openRawQueue(p, group, queues > 1, err)) return false;
    return true;
}

}  // namespace

CounterBlock* newCounterBlock() {
    std::lock_guard<std::mutex> g(blockLock);
    if (blockCount == kMaxBlocks) return nullptr;
    auto* b = new CounterBlock{};
    zelko::publish(blocks[blockCount], b);
    zelko::wr(blockCount, blockCount + 1);
    return b;
}

PortCounters sumCounters(int port) {
    PortCounters s{};
    int n = zelko::rd(blockCount);
    for (int i = 0; i < n; i++) {
        const CounterBlock* b = zelko::acquire(blocks[i]);
        if (!b) continue;
        const PortCounters& c = b->port[port];
        s.rxPack += zelko::rd(c.rxPack);
        s.rxByte += zelko::rd(c.rxByte);
        s.txPack += zelko::rd(c.txPack);
        s.txByte += zelko::rd(c.txByte);
        s.rxErr += zelko::rd(c.rxErr);
        s.txErr += zelko::rd(c.txErr);
        s.rxDrop += zelko::rd(c.rxDrop);
        s.txDrop += zelko::rd(c.txDrop);
        s.rxCsumPartial += zelko::rd(c.rxCsumPartial);
        s.linkDown += zelko::rd(c.linkDown);
    }
    return s;
}

bool openPort(Port& p, int queues, std::string& err) {
    switch (p.cfg.kind) {
    case PortKind::udp: return openUdp(p, err);
    case PortKind::raw: return openRaw(p, queues < 1 ? 1 : queues, err);
    case PortKind::pcap: return openPcap(p, err);
    case PortKind::xdp: return openXdp(p, err);
    }
    return err = "unknown port kind", false;
}

}  // namespace zhost
