// A BBS that tries a web page as a terminal:
//   telnet_probe_bbs NODE FD RECORD-FILE [telnet|screen]
// It shows its opening, then appends every byte that the caller sends to
// RECORD-FILE as it comes, until the caller hangs up (or 5 minutes pass).
// "telnet" (the default) asks for options, sends a subnegotiation, an
// escaped 255 and CP437 box characters; "screen" shows an 80-column ruler,
// the 16 colours as full blocks, blinking blocks and a field of blocks.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd waiting{fd, POLLOUT, 0};
        ::poll(&waiting, 1, 1000);
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
            std::exit(1);
        }
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

std::string telnetOpening() {
    const std::string iac = "\xff";
    return "probe\r\n" + iac + "\xfd\x18" +       // DO TERMINAL-TYPE
           iac + "\xfb\x01" +                     // WILL ECHO
           iac + "\xfb\x03" +                     // WILL SUPPRESS-GO-AHEAD
           iac + "\xfd\x1f" +                     // DO NAWS
           iac + "\xfd" + std::string(1, '\0') +  // DO TRANSMIT-BINARY
           iac + "\xfb" + std::string(1, '\0') +  // WILL TRANSMIT-BINARY
           iac + "\xfd\x22" +                     // DO LINEMODE, to be refused
           iac + "\xfa\x18\x01" + iac + "\xf0" +  // SB TERMINAL-TYPE SEND
           "box:\xc9\xcd\xbb iac:" + iac + iac + ":end\r\nready>";
}

std::string screenOpening() {
    std::string screen = "\x1b[0m\x1b[2J\x1b[H<";
    for (int column = 2; column < 80; ++column) {
        screen += static_cast<char>('0' + column % 10);
    }
    screen += ">\r\n";
    for (const char* weight : {"0", "1"}) {
        for (char colour = '0'; colour <= '7'; ++colour) {
            screen += std::string("\x1b[") + weight + ";3" + colour + "m\xdb\xdb\xdb\xdb";
        }
    }
    screen += "\x1b[0m\r\n\r\n\x1b[5;37m\xdb\xdb\xdb\xdb\x1b[0m blink\r\n\r\n";
    for (int row = 0; row < 3; ++row) {
        screen += "\x1b[1;37m" + std::string(40, '\xdb') + "\x1b[0m\r\n";
    }
    return screen + "ready>";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const int fd = std::atoi(argv[2]);
    const int record = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record < 0) {
        return 1;
    }
    const bool screen = argc > 4 && std::strcmp(argv[4], "screen") == 0;
    sendAll(fd, screen ? screenOpening() : telnetOpening());
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < until) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            break;
        }
        if (n > 0 && ::write(record, buffer, static_cast<std::size_t>(n)) != n) {
            return 1;
        }
    }
    return 0;
}
