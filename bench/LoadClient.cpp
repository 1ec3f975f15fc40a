// Load for the listener benchmarks. Keeps C connections to 127.0.0.1:port
// open at all times, spread over a few epoll threads: each caller sends CR LF
// at once (so that the server's drain ends without its wait), reads the
// 20-byte greeting and then the BBS's bytes until the server ends the stream,
// and is replaced by a new caller. Prints the callers served per second and
// the times from connect to the greeting and to the BBS's first byte.
//   LoadClient --port P --concurrency C [--seconds S] [--threads T]
//   LoadClient --port P --hold N      holds N callers at their BBS, prints
//                                     "held N" and waits to be killed
//   LoadClient --free-port            prints a port that nothing listens on
//   LoadClient --port P --idle N      opens N callers that never send or read,
//                                     prints "open N" and waits to be killed
//   --greeting B  the server's own bytes before the BBS's (default 20; 0 for
//                 servers that only start the program)
//   --first-bytes N  each caller's first input is N bytes without a line feed
//                 (sent in one write) instead of CR LF
//   --from A[/N]  callers come from address A, or from the N addresses from A
//                 on, each new caller from the next (127.x.y.z are all local)
//   --hang-up     a caller hangs up at the BBS's first byte (for a BBS that
//                 holds its caller until then)
//   --flood N     meanwhile N connects from --flood-from (default 127.0.0.1),
//                 each reset at once, as fast as --flood-threads (default 4)
//                 threads can; the run ends with the flood, and the callers'
//                 figures are those of the flood's time
//   --server-pid P  also prints the CPU time of process P over the run, in cores
//   --concurrency 0 with --flood: the flood alone
// A caller that gets BUSY after the greeting counts as failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::size_t GreetingSize = 20;  // "VornTelSrv v2.00" CR LF CR LF
std::string FirstInput = "\r\n";
constexpr auto StalledAfter = std::chrono::seconds(2);

struct Settings {
    std::uint16_t port = 0;
    int concurrency = 1;
    double seconds = 5;
    int threads = 4;
    int hold = 0;
    int idle = 0;
    in_addr_t from = htonl(INADDR_LOOPBACK);
    std::uint32_t fromCount = 0;  // 0: no bind
    bool hangUp = false;
    int flood = 0;
    in_addr_t floodFrom = htonl(INADDR_LOOPBACK);
    int floodThreads = 4;
    pid_t serverPid = 0;
};

std::atomic<std::uint32_t> nextFrom{0};

// Binds a new socket to the next caller address, if callers have their own.
bool bindFrom(int fd, in_addr_t first, std::uint32_t count) {
    if (count == 0) {
        return true;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(ntohl(first) + nextFrom++ % count);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool parseFrom(const std::string& text, in_addr_t& first, std::uint32_t& count) {
    const std::size_t slash = text.find('/');
    count = slash == std::string::npos
                ? 1
                : static_cast<std::uint32_t>(std::atol(text.c_str() + slash + 1));
    in_addr address{};
    if (count == 0 || ::inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1) {
        return false;
    }
    first = address.s_addr;
    return true;
}

// User and system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) {
        return 0;
    }
    char text[4096] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[got] = '\0';
    const char* fields = std::strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (fields == nullptr ||
        std::sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct FloodResults {
    std::atomic<std::uint64_t> connected{0};
    std::atomic<std::uint64_t> failed{0};
};

// One flooding thread: connect, reset, again, until the flood's count is spent.
void floodLoop(const Settings& settings, std::atomic<int>& left, FloodResults& results) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(settings.port);
    const linger reset{1, 0};
    while (left-- > 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("socket");
            std::exit(1);
        }
        bindFrom(fd, settings.floodFrom, 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            ++results.connected;
        } else {
            ++results.failed;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
}

struct Results {
    std::uint64_t served = 0;
    std::uint64_t busy = 0;     // BUSY after the greeting
    std::uint64_t failed = 0;   // refused, reset, or ended before the BBS spoke
    std::uint64_t stalled = 0;  // connected, but nothing came for StalledAfter
    std::vector<std::uint32_t> greetingUs;
    std::vector<std::uint32_t> firstByteUs;
};

struct Caller {
    int fd = -1;
    bool connecting = false;
    bool busy = false;
    std::size_t received = 0;
    Clock::time_point started, greeted, firstByte;
};

std::atomic<int> heldCallers{0};

std::uint32_t microseconds(Clock::duration d) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

class Worker {
public:
    Worker(const Settings& settings, int callers, bool hold)
        : settings_(settings),
          callers_(static_cast<std::size_t>(callers)),
          hold_(hold || settings.idle > 0) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address_.sin_port = htons(settings.port);
    }

    void run(Clock::time_point deadline, const std::atomic<bool>& ended) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < callers_.size(); ++i) {
            open(i);
        }
        epoll_event events[256];
        while (hold_ || (Clock::now() < deadline && !ended)) {
            for (std::size_t i = 0; i < callers_.size(); ++i) {
                if (callers_[i].fd < 0) {
                    open(i);
                }
            }
            const int n = ::epoll_wait(epoll_, events, 256, 100);
            for (int e = 0; e < n; ++e) {
                const std::size_t i = events[e].data.u64;
                if (callers_[i].connecting) {
                    connected(i);
                } else {
                    readable(i);
                }
            }
        }
        const auto end = Clock::now();
        for (auto& caller : callers_) {
            if (caller.fd >= 0) {
                // A caller whose connect succeeded but that was never served:
                // the listen queue overflowed into SYN cookies.
                if (!caller.connecting && caller.received == 0 &&
                    end - caller.started > StalledAfter) {
                    ++results.stalled;
                }
                ::close(caller.fd);
            }
        }
        ::close(epoll_);
    }

    Results results;

private:
    void open(std::size_t i) {
        Caller& caller = callers_[i];
        caller = Caller{};
        caller.started = Clock::now();
        caller.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (caller.fd < 0) {
            std::perror("socket");
            std::exit(1);
        }
        if (FirstInput.size() > 2) {
            // Room for the whole first input, so that one write takes it.
            const int room = static_cast<int>(FirstInput.size()) * 2;
            ::setsockopt(caller.fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        }
        if (!bindFrom(caller.fd, settings_.from, settings_.fromCount)) {
            std::perror("bind");
            std::exit(1);
        }
        const int result =
            ::connect(caller.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        epoll_event event{};
        event.data.u64 = i;
        if (result == 0) {
            if (settings_.idle > 0) {
                ++heldCallers;
                return;
            }
            event.events = EPOLLIN;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, caller.fd, &event);
            sendLineEnd(i);
        } else if (errno == EINPROGRESS) {
            caller.connecting = true;
            event.events = EPOLLOUT;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, caller.fd, &event);
        } else {
            fail(i);
        }
    }

    void connected(std::size_t i) {
        Caller& caller = callers_[i];
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(caller.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            fail(i);
            return;
        }
        caller.connecting = false;
        if (settings_.idle > 0) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, caller.fd, nullptr);
            ++heldCallers;
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, caller.fd, &event);
        sendLineEnd(i);
    }

    void sendLineEnd(std::size_t i) {
        if (::send(callers_[i].fd, FirstInput.data(), FirstInput.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(FirstInput.size())) {
            fail(i);
        }
    }

    void readable(std::size_t i) {
        Caller& caller = callers_[i];
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(caller.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                const auto now = Clock::now();
                const std::size_t before = caller.received;
                caller.received += static_cast<std::size_t>(n);
                if (GreetingSize == 0 && before == 0) {
                    caller.greeted = now;
                }
                if (before < GreetingSize && caller.received >= GreetingSize) {
                    caller.greeted = now;
                }
                if (before <= GreetingSize && caller.received > GreetingSize) {
                    caller.firstByte = now;
                    // TrivialBbs says "Hello ..."; the server's refusal is BUSY.
                    caller.busy = GreetingSize > 0 && buffer[GreetingSize - before] == 'B';
                    if (hold_) {
                        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, caller.fd, nullptr);
                        ++heldCallers;
                        return;
                    }
                    if (settings_.hangUp && !caller.busy) {
                        served(i);
                        return;
                    }
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            // A reset after the BBS has spoken still counts as served.
            if ((n == 0 || errno == ECONNRESET) && caller.received > GreetingSize) {
                if (caller.busy) {
                    ++results.busy;
                    ::close(caller.fd);
                    open(i);
                } else {
                    served(i);
                }
            } else {
                fail(i);
            }
            return;
        }
    }

    void served(std::size_t i) {
        Caller& caller = callers_[i];
        ++results.served;
        results.greetingUs.push_back(microseconds(caller.greeted - caller.started));
        results.firstByteUs.push_back(microseconds(caller.firstByte - caller.started));
        ::close(caller.fd);
        open(i);
    }

    // The caller is opened again on the next turn of the loop.
    void fail(std::size_t i) {
        ++results.failed;
        if (callers_[i].fd >= 0) {
            ::close(callers_[i].fd);
        }
        callers_[i].fd = -1;
    }

    const Settings& settings_;
    std::vector<Caller> callers_;
    const bool hold_;
    sockaddr_in address_{};
    int epoll_ = -1;
};

double percentile(std::vector<std::uint32_t>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const std::size_t at =
        std::min(values.size() - 1, static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at] / 1000.0;
}

int printFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("%u\n", ntohs(address.sin_port));
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "0";
        if (option == "--free-port") {
            return printFreePort();
        } else if (option == "--port") {
            settings.port = static_cast<std::uint16_t>(std::atoi(value));
        } else if (option == "--concurrency") {
            settings.concurrency = std::max(0, std::atoi(value));
        } else if (option == "--seconds") {
            settings.seconds = std::atof(value);
        } else if (option == "--threads") {
            settings.threads = std::max(1, std::atoi(value));
        } else if (option == "--greeting") {
            GreetingSize = static_cast<std::size_t>(std::atoi(value));
        } else if (option == "--first-bytes") {
            FirstInput.assign(static_cast<std::size_t>(std::max(1, std::atoi(value))), 'x');
        } else if (option == "--hold") {
            settings.hold = std::max(1, std::atoi(value));
        } else if (option == "--idle") {
            settings.idle = std::max(1, std::atoi(value));
        } else if (option == "--from") {
            if (!parseFrom(value, settings.from, settings.fromCount)) {
                std::fprintf(stderr, "LoadClient: --from needs ADDRESS[/COUNT]\n");
                return 2;
            }
        } else if (option == "--hang-up") {
            settings.hangUp = true;
            continue;
        } else if (option == "--flood") {
            settings.flood = std::max(1, std::atoi(value));
        } else if (option == "--flood-from") {
            std::uint32_t one = 0;
            if (!parseFrom(value, settings.floodFrom, one)) {
                std::fprintf(stderr, "LoadClient: --flood-from needs an address\n");
                return 2;
            }
        } else if (option == "--flood-threads") {
            settings.floodThreads = std::max(1, std::atoi(value));
        } else if (option == "--server-pid") {
            settings.serverPid = static_cast<pid_t>(std::atoi(value));
        } else {
            std::fprintf(stderr, "LoadClient: unknown option %s\n", option.c_str());
            return 2;
        }
        ++i;
    }
    if (settings.port == 0) {
        std::fprintf(stderr, "LoadClient: --port is needed\n");
        return 2;
    }
    // No callers at all only beside a flood, to see what the flood alone costs.
    if (settings.concurrency == 0 && settings.flood == 0) {
        settings.concurrency = 1;
    }

    const bool hold = settings.hold > 0 || settings.idle > 0;
    const int callers = settings.idle > 0 ? settings.idle
                        : hold            ? settings.hold
                                          : settings.concurrency;
    const int threads = std::min(settings.threads, callers);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(
            std::make_unique<Worker>(settings, callers / threads + (t < callers % threads), hold));
    }
    const double cpuBefore = settings.serverPid > 0 ? cpuSeconds(settings.serverPid) : 0;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(settings.seconds));
    // With a flood the run lasts as long as the flood does.
    std::atomic<bool> floodOver{false};
    std::vector<std::thread> running;
    for (auto& worker : workers) {
        running.emplace_back([&worker, &floodOver, deadline, &settings] {
            worker->run(settings.flood > 0 ? Clock::time_point::max() : deadline, floodOver);
        });
    }
    FloodResults flood;
    double floodSeconds = 0;
    if (settings.flood > 0) {
        std::atomic<int> left{settings.flood};
        std::vector<std::thread> flooders;
        const auto floodStart = Clock::now();
        for (int t = 0; t < settings.floodThreads; ++t) {
            flooders.emplace_back([&] { floodLoop(settings, left, flood); });
        }
        for (auto& flooder : flooders) {
            flooder.join();
        }
        floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
        floodOver = true;
    }

    if (hold) {
        const auto giveUp = Clock::now() + std::chrono::seconds(120);
        while (heldCallers < callers && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::printf("%s %d\n", settings.idle > 0 ? "open" : "held", heldCallers.load());
        std::fflush(stdout);
        if (heldCallers < callers) {
            return 1;
        }
        ::pause();  // until killed
        return 0;
    }

    Results all;
    for (std::size_t t = 0; t < running.size(); ++t) {
        running[t].join();
        Results& part = workers[t]->results;
        all.served += part.served;
        all.busy += part.busy;
        all.failed += part.failed;
        all.stalled += part.stalled;
        all.greetingUs.insert(all.greetingUs.end(), part.greetingUs.begin(), part.greetingUs.end());
        all.firstByteUs.insert(all.firstByteUs.end(), part.firstByteUs.begin(),
                               part.firstByteUs.end());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf(
        "concurrency=%d served=%llu busy=%llu failed=%llu stalled=%llu rate=%.0f "
        "greeting_median_ms=%.2f greeting_p99_ms=%.2f bbs_median_ms=%.2f bbs_p99_ms=%.2f "
        "seconds=%.3f",
        callers, static_cast<unsigned long long>(all.served),
        static_cast<unsigned long long>(all.busy), static_cast<unsigned long long>(all.failed),
        static_cast<unsigned long long>(all.stalled), all.served / elapsed,
        percentile(all.greetingUs, 0.5), percentile(all.greetingUs, 0.99),
        percentile(all.firstByteUs, 0.5), percentile(all.firstByteUs, 0.99), elapsed);
    if (settings.flood > 0) {
        std::printf(" flood_connects=%llu flood_failed=%llu flood_seconds=%.3f flood_rate=%.0f",
                    static_cast<unsigned long long>(flood.connected.load()),
                    static_cast<unsigned long long>(flood.failed.load()), floodSeconds,
                    flood.connected / floodSeconds);
    }
    if (settings.serverPid > 0) {
        std::printf(" server_cores=%.3f", (cpuSeconds(settings.serverPid) - cpuBefore) / elapsed);
    }
    std::printf("\n");
    return 0;
}
