// WebSocket callers for the web benchmarks (RFC 6455 client side, by hand:
// a benchmark must not share the server's library).
//   WebBenchClient load PORT CONCURRENCY SECONDS   callers served per second:
//       each connects (caller i from 127.0.0.(i+2)), upgrades (subprotocol
//       binary), sends CR LF, reads until the server ends the call, and is
//       replaced by a new one
//   WebBenchClient hold PORT COUNT      holds COUNT callers at their BBS's
//       first line, prints "held COUNT", waits for its standard input to end
//   WebBenchClient drain PORT           one caller reads until the end; prints
//       bytes, seconds and MB/s
//   WebBenchClient telnet PORT          the same through the Telnet port
//   WebBenchClient stall PORT           one caller reads the greeting, prints
//       "stalled", then never reads again until its standard input ends
//   WebBenchClient times PORT COUNT     COUNT calls one after another; prints
//       the median and p99 times from the connect to the 101 answer, the
//       greeting, the BBS's line and the close frame, and from the BBS's line
//       (the trivial BBS ends right after it) to the close frame
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// from: the caller's own address, 127.0.0.1 unless another loopback one is given.
int Connect(std::uint16_t port, std::uint32_t from = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Frame(std::uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | payload.size());  // short payloads only
    frame += std::string("\x01\x02\x03\x04", 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ "\x01\x02\x03\x04"[i % 4]);
    }
    return frame;
}

// A reader of server frames over a buffer of its own.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    bool Head() {
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!Fill()) {
                return false;
            }
        }
        const bool upgraded = buffer_.rfind("HTTP/1.1 101", 0) == 0;
        buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
        return upgraded;
    }

    // The next data frame's payload length (the payload itself is skipped
    // unless keep), -1 at a close frame or the end of the stream.
    long long Next(std::string* keep = nullptr) {
        for (;;) {
            if (!Need(2)) {
                return -1;
            }
            const std::uint8_t opcode = static_cast<std::uint8_t>(buffer_[at_] & 0x0f);
            std::uint64_t length = static_cast<unsigned char>(buffer_[at_ + 1]) & 0x7f;
            std::size_t head = 2;
            if (length >= 126) {
                head += length == 126 ? 2 : 8;
                if (!Need(head)) {
                    return -1;
                }
                const std::size_t bytes = head - 2;
                length = 0;
                for (std::size_t i = 0; i < bytes; ++i) {
                    length = (length << 8) | static_cast<unsigned char>(buffer_[at_ + 2 + i]);
                }
            }
            at_ += head;
            std::uint64_t left = length;
            while (left > 0) {
                if (at_ == buffer_.size() && !Fill()) {
                    return -1;
                }
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size() - at_));
                if (keep != nullptr && opcode <= 2) {
                    keep->append(buffer_, at_, take);
                }
                at_ += take;
                left -= take;
            }
            if (opcode == 0x8) {
                closeSeen_ = true;
                SendAll(fd_, Frame(0x8, std::string("\x03\xe8", 2)));
                return -1;
            }
            if (opcode <= 2) {
                return static_cast<long long>(length);
            }
        }
    }

    bool CloseSeen() const { return closeSeen_; }

private:
    bool Need(std::size_t bytes) {
        while (buffer_.size() - at_ < bytes) {
            if (!Fill()) {
                return false;
            }
        }
        return true;
    }
    bool Fill() {
        if (at_ > 0) {
            buffer_.erase(0, at_);
            at_ = 0;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buffer_;
    std::size_t at_ = 0;
    bool closeSeen_ = false;
};

const std::string Upgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: binary\r\n\r\n";

// One whole call; true when the BBS's line came.
bool Call(std::uint16_t port, std::uint32_t from) {
    const int fd = Connect(port, from);
    if (fd < 0) {
        return false;
    }
    bool served = false;
    Reader reader(fd);
    if (SendAll(fd, Upgrade) && reader.Head() && SendAll(fd, Frame(0x2, "\r\n"))) {
        std::string data;
        while (reader.Next(&data) >= 0) {
        }
        served = data.find("Hello from the trivial BBS") != std::string::npos;
    }
    ::close(fd);
    return served;
}

int Load(std::uint16_t port, int concurrency, double seconds) {
    std::atomic<std::uint64_t> served{0}, failed{0};
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrency; ++i) {
        // Callers from many addresses, as on a real line: a server may limit one address.
        const std::uint32_t from = INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i);
        threads.emplace_back([&, from] {
            while (Clock::now() < until) {
                (Call(port, from) ? served : failed)++;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::printf("rate=%.1f served=%llu failed=%llu\n", static_cast<double>(served) / seconds,
                static_cast<unsigned long long>(served), static_cast<unsigned long long>(failed));
    return 0;
}

void WaitForInputEnd() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

int Hold(std::uint16_t port, int count) {
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = Connect(port);
        Reader reader(fd);
        std::string data;
        if (fd < 0 || !SendAll(fd, Upgrade) || !reader.Head() || !SendAll(fd, Frame(0x2, "\r\n"))) {
            std::printf("failed at %d\n", i);
            return 1;
        }
        while (data.find("Hello from the trivial BBS") == std::string::npos) {
            if (reader.Next(&data) < 0) {
                std::printf("failed at %d\n", i);
                return 1;
            }
        }
        held.push_back(fd);
    }
    std::printf("held %d\n", count);
    std::fflush(stdout);
    WaitForInputEnd();
    return 0;
}

int Drain(std::uint16_t port, bool web) {
    const int fd = Connect(port);
    if (fd < 0) {
        return 1;
    }
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    const auto started = Clock::now();
    long long bytes = 0;
    if (web) {
        Reader reader(fd);
        if (!SendAll(fd, Upgrade) || !reader.Head() || !SendAll(fd, Frame(0x2, "\r\n"))) {
            return 1;
        }
        for (long long n; (n = reader.Next()) >= 0;) {
            bytes += n;
        }
    } else {
        SendAll(fd, "\r\n");
        char chunk[65536];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
            bytes += n;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("bytes=%lld seconds=%.3f mbps=%.1f\n", bytes, seconds, bytes / seconds / 1e6);
    ::close(fd);
    return 0;
}

int Stall(std::uint16_t port) {
    const int fd = Connect(port);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Reader reader(fd);
    if (fd < 0 || !SendAll(fd, Upgrade) || !reader.Head() || !SendAll(fd, Frame(0x2, "\r\n"))) {
        return 1;
    }
    std::string data;
    reader.Next(&data);
    std::printf("stalled\n");
    std::fflush(stdout);
    WaitForInputEnd();
    ::close(fd);
    return 0;
}

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

int Times(std::uint16_t port, int count) {
    std::vector<double> head, greeting, line, close, lineToClose;
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        const int fd = Connect(port);
        Reader reader(fd);
        if (fd < 0 || !SendAll(fd, Upgrade) || !reader.Head()) {
            std::printf("failed at %d\n", i);
            return 1;
        }
        const auto upgraded = Clock::now();
        SendAll(fd, Frame(0x2, "\r\n"));
        std::string data;
        Clock::time_point greeted{}, answered{};
        while (reader.Next(&data) >= 0) {
            if (greeted == Clock::time_point{}) {
                greeted = Clock::now();
            }
            if (answered == Clock::time_point{} &&
                data.find("Hello from the trivial BBS") != std::string::npos) {
                answered = Clock::now();
            }
        }
        const auto closed = Clock::now();
        ::close(fd);
        if (!reader.CloseSeen() || answered == Clock::time_point{}) {
            std::printf("failed at %d\n", i);
            return 1;
        }
        head.push_back(Milliseconds(upgraded - started));
        greeting.push_back(Milliseconds(greeted - started));
        line.push_back(Milliseconds(answered - started));
        close.push_back(Milliseconds(closed - started));
        lineToClose.push_back(Milliseconds(closed - answered));
    }
    const auto print = [](const char* name, std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        const std::size_t p99 = std::min(values.size() - 1, values.size() * 99 / 100);
        std::printf(" %s_median_ms=%.3f %s_p99_ms=%.3f", name, values[values.size() / 2], name,
                    values[p99]);
    };
    std::printf("calls=%d", count);
    print("upgrade", head);
    print("greeting", greeting);
    print("line", line);
    print("close", close);
    print("line_to_close", lineToClose);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: WebBenchClient load|hold|drain|telnet|stall|times PORT ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    if (mode == "load" && argc >= 5) {
        return Load(port, std::atoi(argv[3]), std::atof(argv[4]));
    }
    if (mode == "hold" && argc >= 4) {
        return Hold(port, std::atoi(argv[3]));
    }
    if (mode == "drain" || mode == "telnet") {
        return Drain(port, mode == "drain");
    }
    if (mode == "stall") {
        return Stall(port);
    }
    if (mode == "times" && argc >= 4) {
        return Times(port, std::atoi(argv[3]));
    }
    return 2;
}
