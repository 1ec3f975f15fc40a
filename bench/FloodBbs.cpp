// The BBS of the relay benchmarks: sends BYTES bytes to the caller's socket
// (descriptor FD, non-blocking as inherited) as fast as it takes them, then
// exits. A caller that stops reading holds it in its poll.
//   FloodBbs FD BYTES
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const int fd = std::atoi(argv[1]);
    long long left = std::atoll(argv[2]);
    static char chunk[64 * 1024];
    std::memset(chunk, 'x', sizeof chunk);
    while (left > 0) {
        const std::size_t size = left < static_cast<long long>(sizeof chunk)
                                     ? static_cast<std::size_t>(left)
                                     : sizeof chunk;
        const ssize_t n = ::send(fd, chunk, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            left -= n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else {
            return 1;
        }
    }
    return 0;
}
