#include "control/outqueue.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelko {

namespace {

// The descriptor as a path that opens the same file again.
void selfPath(int fd, char (&path)[32]) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }

int openNonBlocking(int fd) {
    char path[32];
    selfPath(fd, path);
    return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int64_t lineEnds(const char* p, size_t n) { return int64_t(std::count(p, p + n, '\n')); }

}  // namespace

QuietFd::~QuietFd() {
    if (own_ >= 0) close(own_);
}

// The file behind the descriptor can change (a test or a host redirects
// standard output); a new one is looked at afresh.
void QuietFd::refresh() {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        how_ = How::unknown;
        return;
    }
    if (how_ != How::unknown && st.st_dev == dev_ && st.st_ino == ino_) return;
    if (own_ >= 0) close(own_);
    own_ = -1;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (S_ISSOCK(st.st_mode)) {
        how_ = How::socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        own_ = openNonBlocking(fd_);
        how_ = own_ >= 0 ? How::own : How::polled;
    } else {
        how_ = How::plain;  // a regular file does not wait for a reader
    }
}

ssize_t QuietFd::write(const char* p, size_t n) {
    refresh();
    ssize_t r;
    switch (how_) {
    case How::socket:
        r = send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case How::own:
        r = ::write(own_, p, n);
        break;
    case How::polled: {
        // Writable means room for at least PIPE_BUF bytes, which then go
        // in one piece without waiting.
        pollfd pf{fd_, POLLOUT, 0};
        if (poll(&pf, 1, 0) <= 0) return 0;
        if (pf.revents & (POLLERR | POLLNVAL)) return -1;
        r = ::write(fd_, p, std::min(n, size_t(PIPE_BUF)));
        break;
    }
    case How::plain:
        r = ::write(fd_, p, n);
        break;
    default:
        return -1;
    }
    if (r >= 0) return r;
    return wouldBlock(errno) ? 0 : -1;
}

LineQueue::LineQueue(int fd, size_t capacity, const char* what) : out_(fd), buf_(capacity), what_(what) {}

void LineQueue::drop(int64_t lines) {
    if (lines <= 0) return;
    dropped_ += lines;
    if (spell_ == 0) {
        char text[160];
        std::snprintf(text, sizeof text, "zelko: %s is not being read; dropping whole lines until it is\n", what_);
        quietNote(text);
    }
    spell_ += lines;
}

size_t LineQueue::drain() {
    size_t sent = 0;
    while (head_ < tail_) {
        ssize_t r = out_.write(buf_.data() + head_, tail_ - head_);
        if (r == 0) break;
        if (r < 0) {
            // Nobody will ever read what waits: it counts as dropped.
            drop(lineEnds(buf_.data() + head_, tail_ - head_));
            head_ = tail_;
            break;
        }
        head_ += size_t(r);
        sent += size_t(r);
    }
    if (head_ == tail_) {
        head_ = tail_ = 0;
        if (spell_ > 0 && sent > 0) {
            char text[160];
            std::snprintf(text, sizeof text, "zelko: %s is read again; %lld lines were dropped\n", what_,
                          (long long)spell_);
            quietNote(text);
            spell_ = 0;
        }
    } else if (head_ > buf_.size() / 2) {
        std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
    }
    return sent;
}

bool LineQueue::push(const char* line, size_t len) {
    if (len > room()) drain();
    if (len > room()) {
        drop(1);
        return false;
    }
    if (tail_ + len > buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
    }
    std::memcpy(buf_.data() + tail_, line, len);
    tail_ += len;
    return true;
}

void quietNote(const char* text) {
    QuietFd err(STDERR_FILENO);
    size_t n = std::strlen(text);
    for (size_t done = 0; done < n;) {
        ssize_t r = err.write(text + done, n - done);
        if (r <= 0) return;
        done += size_t(r);
    }
}

LineQueue& echoQueue() {
    // Room for a few hundred echo lines beyond what the pipe holds: a
    // reader that is only slow loses nothing.
    static LineQueue q(STDOUT_FILENO, 256 << 10, "standard output (the command echo)");
    return q;
}

}  // namespace zelko
