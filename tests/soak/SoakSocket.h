#pragma once

// The blocking calls of the soak's callers, on sockets with a receive and a
// send time-out. Such a call is not restarted after a signal or a stop of this
// process (signal(7)), so each one here carries on after EINTR itself.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/SystemError.h"

namespace soak {

// A blocking connect; an interrupted one goes on by itself, so wait for it.
inline bool connectTo(int fd, const sockaddr_in& address) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    pollfd writable{fd, POLLOUT, 0};
    if (platform::retryOnEintr([&] { return ::poll(&writable, 1, -1); }) < 0) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// One line without its CR LF, of at most 512 bytes. False at the end of the
// stream (errno 0), on a time-out or an error (errno says which).
inline bool readLine(int fd, std::string& line) {
    line.clear();
    char byte = 0;
    while (line.size() < 512) {
        const ssize_t n = platform::retryOnEintr([&] { return ::recv(fd, &byte, 1, 0); });
        if (n <= 0) {
            if (n == 0) {
                errno = 0;
            }
            return false;
        }
        if (byte == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return true;
        }
        line.push_back(byte);
    }
    errno = 0;
    return false;
}

// Whether the peer ends the stream, in order or by a reset, before a time-out;
// errno says why not.
inline bool readsToEnd(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n =
            platform::retryOnEintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno == ECONNRESET || errno == EPIPE;
        }
    }
}

}  // namespace soak
