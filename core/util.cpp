#include "core/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zelko {

void unblockStdStreams() {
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

void fatal(const char* msg) {
    int err = errno;
    // The last words must not wait for a pipe nobody reads.
    unblockStdStreams();
    errno = err;
    std::perror(msg);
    // Another thread (the console) may be stuck writing standard output.
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    std::_Exit(EXIT_FAILURE);
}

}  // namespace zelko
