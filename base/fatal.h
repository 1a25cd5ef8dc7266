// The fatal exit: message, the system's error text, failure status. Used by
// the tables, the library and the host alike.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace zelko {

// Before the process ends: standard output and error, where they are
// pipes, become private non-blocking openings of the same pipes, so what is
// left to write cannot wait for a reader that never comes.
inline void unblockStdStreams() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own < 0) continue;
        dup2(own, fd);
        close(own);
    }
}

// Flushes standard output unless another thread holds it (the console,
// stuck writing to a pipe nobody reads) or it is a full pipe (one that
// could not be opened again without blocking: after the switch to user 1,
// a pipe root made cannot be).
inline void flushStdoutIfFree() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    }
    if (ftrylockfile(stdout) != 0) return;
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

[[noreturn]] inline void fatal(const char* msg) {
    int err = errno;
    unblockStdStreams();  // the last words must not wait for a reader
    errno = err;
    std::perror(msg);
    flushStdoutIfFree();
    std::_Exit(EXIT_FAILURE);
}

}  // namespace zelko
