// The control session: privileges, the greeting, and the command thread.
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/command.h"
#include "control/outqueue.h"
#include "core/util.h"
#include "ip/acl.h"

namespace zelko {

namespace {

constexpr uid_t kRunUid = 1;
constexpr gid_t kRunGid = 1;

const char* const kCapabilities =
    "packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux route mpls vpls "
    "evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan etherip eoip sreth ipip "
    "pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl inspect sgt vrfysrc gtp loconn tcpmss "
    "ttlset pmtud mpolka polka pwhe mgre pppwhe";
const char* const kCryptoCapabilities = " macsec ipsec openvpn wireguard";

// The data plane parses frames from the network; it must not do so as
// root. A root process drops its supplementary groups, then the group, then
// the user, and refuses to go on if any step did not take (or could be
// undone). An unprivileged process has nothing to drop.
void dropPrivileges() {
    if (getuid() != 0 && geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0) fatal("failed to drop supplementary groups");
    if (setgid(kRunGid) != 0) fatal("failed to switch to group 1");
    if (setuid(kRunUid) != 0) fatal("failed to switch to user 1");
    if (getgid() != kRunGid || getegid() != kRunGid || getuid() != kRunUid || geteuid() != kRunUid) {
        errno = EPERM;
        fatal("failed to drop root privileges");
    }
    if (setuid(0) == 0) {
        errno = EPERM;
        fatal("root privileges could be regained");
    }
}

// Whether another command line is already waiting, in the stream's buffer
// or on the socket.
bool lineWaiting(FILE* in) {
#ifdef __GLIBC__
    if (in->_IO_read_ptr < in->_IO_read_end) return true;
#endif
    pollfd p{fileno(in), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

}  // namespace

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void doNegotiate(const char* platform) {
    dropPrivileges();
    commandRx = fdopen(commandSock, "r");
    if (commandRx == nullptr) fatal("failed to open file");
    commandTx = fdopen(commandSock, "w");
    if (commandTx == nullptr) fatal("failed to open file");
    if (platform == nullptr) platform = "";
    std::fprintf(commandTx, "platform zelko/%s\r\n", platform);
    std::fprintf(commandTx, "capabilities %s%s\r\n", kCapabilities, kCryptoCapabilities);
    // Only the ports that have name slots: a host that claims more than
    // that gets no name read from beyond the array.
    for (int port = 0; port < dataPortCount(); port++)
        std::fprintf(commandTx, "portname %i %s\r\n", port, ifaceName[port] ? ifaceName[port] : "");
    std::fprintf(commandTx, "cpuport %i\r\n", cpuPort);
    std::fprintf(commandTx, "dynrange %i 1073741823\r\n", ZELKO_MAX_PORTS);
    std::fprintf(commandTx, "vrfrange 1 1073741823\r\n");
    std::fprintf(commandTx, "neirange 4096 1073741823\r\n");
    std::fprintf(commandTx, "nomore\r\n");
    std::fflush(commandTx);
}

ZELKO_EXPORT void doSockLoop(void) {
    wr(printCmds, std::getenv("zelkoNOCMDS") == nullptr ? 1 : 0);
    static packet_context ctx;
    ctx.scar = commandScar;
    if (initContext(&ctx) != 0) fatal("error initializing context");
    // A line longer than the buffer arrives in pieces; each piece is a
    // command line of its own.
    static char line[ZELKO_LINE_BUF];
    for (;;) {
        // Work put off while lines kept coming (rule lists to compile) is
        // done before the thread waits for the next one, or once it has
        // waited long enough.
        if (aclPending() && (aclOverdue() || !lineWaiting(commandRx))) aclSettle();
        // fgets ends what it read with a NUL and the tokeniser stops at the
        // first one, so nothing of an earlier line is ever read again: the
        // buffer needs no clearing per line.
        line[0] = '\0';
        if (std::fgets(line, sizeof line, commandRx) == nullptr) break;
        // A controller loading a table sends lines faster than they run:
        // their echo goes out in bursts, not a write per line.
        if (rd(printCmds)) holdEcho(lineWaiting(commandRx));
        if (doOneCommand(&ctx, line) != 0) break;
    }
    echoQueue().drain();  // what the reader can still take
    fatal("command thread exited");
}
