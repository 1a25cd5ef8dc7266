// Output that must never hold up the thread writing it: the counter
// reports to the controller and the command echo on standard output. A
// reader that stops reading costs lines, never time: whole lines wait in a
// bounded queue, what does not fit is dropped and counted, and the first
// drop of a spell (and its end) is said on standard error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelko {

// Writes to a descriptor without waiting for its reader. The descriptor is
// shared with others (standard output, the controller socket read by the
// command thread), so its own flags stay as they are: a socket is sent to
// with MSG_DONTWAIT, a pipe or terminal through a private non-blocking
// opening of the same file (or, where that is refused, as a pipe root made
// is after the switch to user 1: only when poll says it has room, and no
// more than PIPE_BUF at a time), a regular file as it is.
class QuietFd {
public:
    explicit QuietFd(int fd) : fd_(fd) {}
    ~QuietFd();
    QuietFd(const QuietFd&) = delete;
    QuietFd& operator=(const QuietFd&) = delete;

    // Bytes the descriptor took now: 0 when it is full, -1 when it can
    // never take them (closed, or its reader is gone).
    ssize_t write(const char* p, size_t n);
    int fd() const { return fd_; }

private:
    enum class How { unknown, socket, own, polled, plain };
    void refresh();

    int fd_;
    How how_ = How::unknown;
    int own_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Whole lines on their way to a descriptor, at most capacity bytes of them.
class LineQueue {
public:
    // what names the stream in the notes on standard error.
    LineQueue(int fd, size_t capacity, const char* what);

    // Queues one line (its end included), first sending what it can if
    // the queue is too full to take it; false when the line did not fit and
    // was dropped. Nothing is sent while there is room: drain() sends.
    bool push(const char* line, size_t len);
    // Sends what the descriptor takes now; the bytes sent.
    size_t drain();

    // Counts lines lost on the way (said on standard error as drops are).
    void drop(int64_t lines);

    size_t pending() const { return tail_ - head_; }
    size_t room() const { return buf_.size() - pending(); }
    int64_t dropped() const { return dropped_; }
    int fd() const { return out_.fd(); }

private:
    QuietFd out_;
    std::vector<char> buf_;
    size_t head_ = 0, tail_ = 0;
    int64_t dropped_ = 0;
    int64_t spell_ = 0;  // lines dropped since the last drain that emptied the queue
    const char* what_;
};

// A note on standard error that cannot block (standard error may be the
// same unread pipe as standard output).
void quietNote(const char* text);

// The command echo: one queue on standard output, used by the command
// thread only.
LineQueue& echoQueue();

}  // namespace zelko
