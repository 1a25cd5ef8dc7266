// Packet buffers and packet threads of the host.
//
// Every thread that runs frames through the library owns a BufPool (its
// contexts' scar points at it), a transmit batch and a counter block. Buffers
// never cross threads: a buffer that sendPack takes sits in the sending
// thread's batch until the batch is flushed with one sendmmsg per port, then
// goes back to the same thread's pool. Nothing here locks or allocates once
// the threads run.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <vector>

#include "host/ports.h"

namespace zhost {

struct BufPool;

// A buffer handle as the library sees it (bufHnds): a pool slot.
struct Slot {
    BufPool* pool;
    unsigned char* buf;
};

struct BufPool {
    std::vector<Slot> slots;
    std::vector<Slot*> free;  // capacity reserved for every slot
    unsigned char* mem = nullptr;
};

// Preallocates count buffers of ZELKO_BUF_SIZE bytes.
void initPool(BufPool& pool, int count);
Slot* takeSlot(BufPool& pool);
void giveSlot(Slot* s);

constexpr int kBatch = 64;  // frames per recvmmsg and per transmit batch

// Runs n received frames through the library, each in the buffer it was
// received into: as one burst, or one by one where the library has no burst
// entry. A frame the library sent comes back with a null buffer.
void processFrames(packet_context& ctx, burst_frame* burst, int n);

struct TxBatch {
    Slot* slot[kBatch];
    int port[kBatch];
    mmsghdr msg[kBatch];
    iovec iov[kBatch];
    int n = 0;
};

struct XdpSocket;
struct XdpThread;

// A receive queue: one socket of one port.
struct Queue {
    int port;
    int fd;
    RxRing* ring;  // null: read with recvmmsg
    int xdpQueue = -1;         // xdp: the interface queue, its socket made by the thread's setup
    XdpSocket* xsk = nullptr;  // xdp: the thread's socket on that queue
};

struct HostThread {
    BufPool pool;
    TxBatch tx;
    CounterBlock* counters = nullptr;
    bool batched = false;  // sendPack queues (packet threads) or sends at once
    std::vector<Queue> queues;
    TxRing* txRing[ZELKO_MAX_PORTS] = {};  // raw ports: this thread's transmit ring
    int ringPending[ZELKO_MAX_PORTS];      // ports whose ring holds unsent frames
    int ringPendingCount = 0;
    XdpThread* xdp = nullptr;  // the thread's AF_XDP memory and sockets, if it has any
};

// The calling thread's state; set once when the thread starts.
void bindThread(HostThread* t);
HostThread* currentThread();

// Frames a transmit ring gathers before they are sent with one send().
constexpr unsigned kRingTxBatch = 128;

// Sends everything queued in the thread's batch and rings, and returns the
// batch's buffers.
void flushTx(HostThread& t);

// Hands one received frame, at the headroom of its buffer, to the library.
// Returns the buffer if the library left it to the host, null if sendPack
// took it.
Slot* deliver(packet_context& ctx, PortCounters& c, int port, Slot* slot, int len);

// Runs the receive loop of a packet thread until stopFd becomes readable.
void packetLoop(HostThread* t, int stopFd);

}  // namespace zhost
