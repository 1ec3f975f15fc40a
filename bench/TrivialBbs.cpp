// The BBS of the listener benchmarks: writes one line to the caller's socket
// (its descriptor number is the first argument), takes whatever the caller has
// sent (a socket closed with unread input ends in a reset, not an orderly
// end) and exits. With a second
// argument it then holds the caller for that many seconds, or until the
// caller hangs up, as a visit that keeps its node would.
// With "-" for the descriptor it serves standard input and output instead, as
// the programs started by inetd-like servers do. With "nodelay" it sends its
// line at once (TCP_NODELAY): otherwise the line can wait for the caller's
// delayed acknowledgement of the greeting's last segment, 40 ms now and then.
//   TrivialBbs <fd|-> [hold-seconds [nodelay]]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const bool standardIo = argv[1][0] == '-';
    const int fd = standardIo ? 0 : std::atoi(argv[1]);
    static const char line[] = "Hello from the trivial BBS\r\n";
    if (argc > 3 && std::strcmp(argv[3], "nodelay") == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The inherited socket is non-blocking; one short line always fits.
    if (::write(standardIo ? 1 : fd, line, sizeof line - 1) < 0) {
        return 1;
    }
    if (argc > 2) {
        pollfd hangup{fd, POLLRDHUP, 0};
        ::poll(&hangup, 1, std::atoi(argv[2]) * 1000);
    }
    char input[4096];
    if (standardIo) {
        // A pipe or socket pair from the server; take what is there, then go.
        pollfd more{fd, POLLIN, 0};
        while (::poll(&more, 1, 0) > 0 && (more.revents & POLLIN) != 0 &&
               ::read(fd, input, sizeof input) > 0) {
        }
        return 0;
    }
    while (::recv(fd, input, sizeof input, MSG_DONTWAIT) > 0) {
    }
    return 0;
}
