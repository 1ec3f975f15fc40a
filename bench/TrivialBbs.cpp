// The BBS of the listener benchmarks: writes one line to the caller's socket
// (its descriptor number is the first argument), takes whatever the caller has
// sent (a socket closed with unread input ends in a reset, not an orderly
// end) and exits. With a second
// argument it then holds the caller for that many seconds, or until the
// caller hangs up, as a visit that keeps its node would.
//   TrivialBbs <fd> [hold-seconds]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const int fd = std::atoi(argv[1]);
    static const char line[] = "Hello from the trivial BBS\r\n";
    // The inherited socket is non-blocking; one short line always fits.
    if (::write(fd, line, sizeof line - 1) < 0) {
        return 1;
    }
    if (argc > 2) {
        pollfd hangup{fd, POLLRDHUP, 0};
        ::poll(&hangup, 1, std::atoi(argv[2]) * 1000);
    }
    char input[4096];
    while (::recv(fd, input, sizeof input, MSG_DONTWAIT) > 0) {
    }
    return 0;
}
