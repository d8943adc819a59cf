#include "tool_runner/output_relay.h"

#include <QtGlobal>
#include <cstdio>
#include <iostream>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#endif

namespace {

// Lines the utility itself wrote before must come first.
void flush_own_stream(bool to_output) {
    if (to_output) {
        std::cout.flush();
        std::fflush(stdout);
    } else {
        std::cerr.flush();
        std::fflush(stderr);
    }
}

#ifdef Q_OS_WIN
// Through the handle, not the C runtime: its text mode would change the line ends.
bool write_all(bool to_output, QByteArrayView bytes) {
    const HANDLE handle = GetStdHandle(to_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, static_cast<DWORD>(left), &written, nullptr)) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}
#else
// A reader that went away must end the relay, not the utility: SIGPIPE is held back during the
// write and discarded if the write raised it.
bool write_all(bool to_output, QByteArrayView bytes) {
    const int fd = to_output ? STDOUT_FILENO : STDERR_FILENO;
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const char* data = bytes.data();
    size_t left = static_cast<size_t>(bytes.size());
    bool ok = true;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written >= 0) {
            data += written;
            left -= static_cast<size_t>(written);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    if (!ok && errno == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}
#endif

}  // namespace

bool relay_tool_output(output_channel channel, QByteArrayView bytes) {
    const bool to_output = channel == output_channel::standard_output;
    flush_own_stream(to_output);
    return write_all(to_output, bytes);
}
