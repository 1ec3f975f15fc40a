// A BBS that tries a web page's Telnet: telnet_probe_bbs NODE FD
// Sends option requests, a subnegotiation, an escaped 255 and CP437 box
// characters, then shows (in hex) what the caller answered within a second,
// then what it types up to its line end, and exits.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

std::string hex(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        char part[4];
        std::snprintf(part, sizeof part, "%02X ", static_cast<unsigned char>(c));
        text += part;
    }
    return text;
}

// What comes until `done` says so, or the time runs out.
template <typename Done>
std::string receive(int fd, std::chrono::milliseconds within, Done done) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done(got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            std::exit(0);
        }
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const int fd = std::atoi(argv[2]);
    const std::string iac = "\xff";
    sendAll(fd, "probe\r\n" + iac + "\xfd\x18" + iac + "\xfb\x01" + iac + "\xfb\x03" + iac +
                    "\xfd\x1f" + iac + "\xfa\x18\x01" + iac + "\xf0" + "box:\xc9\xcd\xbb " +
                    "iac:" + iac + iac + ":end\r\n");
    const std::string answers =
        receive(fd, std::chrono::seconds(1), [](const std::string&) { return false; });
    sendAll(fd, "answers: " + hex(answers) + "\r\ntype:");
    const std::string typed = receive(fd, std::chrono::seconds(30), [](const std::string& got) {
        return got.find('\n') != std::string::npos;
    });
    sendAll(fd, "\r\ntyped: " + hex(typed) + "\r\n");
    receive(fd, std::chrono::seconds(1), [](const std::string&) { return false; });
    return 0;
}
