// A BBS that floods its caller: bbs_flood NODE FD BYTES
// Writes BYTES bytes of text to the caller, then "END" and exits. Whenever a
// write has waited a whole second, it leaves the file "waiting" in its working
// directory (and removes it when the caller takes more), so that a test can
// tell that back-pressure holds it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const int fd = std::atoi(argv[2]);
    long long left = std::atoll(argv[3]);
    const std::string chunk(16384, 'x');
    bool marked = false;
    while (left > 0) {
        pollfd waiting{fd, POLLOUT, 0};
        if (poll(&waiting, 1, 1000) == 0) {
            if (!marked) {
                if (FILE* marker = std::fopen("waiting", "w")) {
                    std::fclose(marker);
                }
                marked = true;
            }
            continue;
        }
        if (marked) {
            unlink("waiting");
            marked = false;
        }
        const std::size_t size = left < static_cast<long long>(chunk.size())
                                     ? static_cast<std::size_t>(left)
                                     : chunk.size();
        const ssize_t n = send(fd, chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) {
            return 1;
        }
        left -= n > 0 ? n : 0;
    }
    const std::string end = "END";
    send(fd, end.data(), end.size(), MSG_NOSIGNAL);
    return 0;
}
