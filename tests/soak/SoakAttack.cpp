// The soak's phase under attack, against the built program with its defences
// on. One address (127.0.0.1) floods, connecting and resetting as fast as it
// can, while honest callers, each from an address of its own, call at C=10;
// limit 2 per address, a ban after 10 connects within 10 s for 60 s. Then
// 2,000 idle connections from one address with limit 2, and a caller from
// another. Checks that every honest caller is served, that the flood is banned,
// that afterwards every node is free and no address keeps a place it no
// longer uses, and that threads and descriptors come back. Prints figures;
// exits 1 on any failed check.
//   SoakAttack <server-program> <soak-bbs> [flood-connects]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SoakSocket.h"
#include "e2e/ServerProcess.h"
#include "platform/SystemError.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::ServerProcess;

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";
// Has to stay even and match the per-address limit of 2: everyNodeFree fills the server with two
// callers from each of Nodes / 2 addresses, 25 addresses for 50 nodes.
constexpr int Nodes = 50;
constexpr int HonestCallers = 10;

// Counts every failure, printed or not; main turns it into the exit code. Atomic because main
// reads it without taking reportLock.
std::atomic<int> failedChecks{0};
std::mutex reportLock;

void fail(const std::string& what) {
    std::lock_guard hold(reportLock);
    // The old value is compared, so failures 1 to 20 are printed and later ones only counted. A
    // flood that goes wrong for each honest caller thus doesn't bury the output.
    if (failedChecks++ < 20) {
        std::printf("FAIL: %s\n", what.c_str());
        std::fflush(stdout);
    }
}

std::uint32_t addressOf(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

// A caller from an address of its choosing, with a time limit on every wait.
class Caller {
public:
    // Does not throw when a step fails: connected_ stays false and the object can still be
    // destroyed. With blocking false the connect is only started, so connected() then means "under
    // way or done".
    Caller(std::uint32_t from, std::uint16_t port, bool blocking = true)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0)) {
        // Ten seconds for each single receive or send, not for a whole visit. On Linux the send
        // limit also bounds a blocking connect.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // Without this, bind with port 0 would reserve a local port at once. With it the kernel
        // picks the port at connect, when the destination is known, so many connections from one
        // address are less likely to run out of ports.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            return;
        }
        if (blocking) {
            connected_ = soak::connectTo(fd_, server);
        } else {
            // A non-blocking connect normally reports EINPROGRESS, which counts as opened here;
            // the final outcome is not awaited.
            connected_ =
                ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ||
                errno == EINPROGRESS;
        }
    }
    ~Caller() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice. Lists of callers
    // therefore hold them through unique_ptr.
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    bool connected() const { return connected_; }

    // The close sends a reset, as a flooder's does.
    void resetOnClose() {
        // Linger switched on with a time of zero makes close drop the connection with a reset
        // instead of a FIN. That also leaves no TIME_WAIT behind, so thousands of connects in a
        // row do not use up the local ports. It must be set before the destructor runs.
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }

    // A send that takes only part of the text counts as failed; the rest is not sent.
    bool send(const std::string& text) {
        return platform::retryOnEintr([&] {
                   return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
               }) == static_cast<ssize_t>(text.size());
    }

    // One line without its CR LF; false at the end of the stream or a time-out.
    bool readLine(std::string& line) { return soak::readLine(fd_, line); }

    // Whether the server ended the stream, in order or by a reset, before a time-out.
    bool endsWithin() { return soak::readsToEnd(fd_); }

    // Greeting, then the BBS's "ready NODE PID": the node, or 0 with the line in `got`.
    int meetBbs(std::string& got) {
        // Cleared first, so an empty `got` after a failure means that the visit broke off before
        // the BBS's line.
        got.clear();
        std::string line;
        // The order is the protocol: the caller sends CR LF, then reads the version line, an empty
        // line and the BBS's own line. The first step that fails ends the chain.
        if (!connected_ || !send("\r\n") || !readLine(line) || line != "VornTelSrv v2.00" ||
            !readLine(line) || !line.empty() || !readLine(got)) {
            return 0;
        }
        int node = 0;
        // "ready 7 4321" gives 7; the PID is not read. A line of another form gives 0, which
        // callers take as not served.
        return std::sscanf(got.c_str(), "ready %d", &node) == 1 ? node : 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

struct Sample {
    int threads = 0;
    int descriptors = 0;
};

// Reads both figures from /proc. What cannot be read stays at 0 or at the count reached so far.
Sample sample(pid_t pid) {
    Sample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            s.threads = std::atoi(line.c_str() + 8);
        }
    }
    std::error_code error;
    // The error_code forms keep a directory that disappears with its process from throwing. The
    // listing is opened by this process, so it adds nothing to the server's count.
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++s.descriptors;
    }
    return s;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last one.
    const auto close = stat.rfind(')');
    unsigned long long utime = 0, stime = 0;
    // Two characters past the parenthesis is the state field. It and the ten after it are skipped,
    // which leads to user and system time, both in clock ticks.
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
        return 0;
    }
    // With 100 ticks a second, 150 user and 50 system ticks give 2.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Qt's pooled threads end 30 s after their last task; allow for them.
void backToBaseline(pid_t pid, const Sample& baseline, const char* phase) {
    const auto start = Clock::now();
    Sample now;
    // Both figures must be at or below the baseline in the same sample; fewer than before is fine
    // too. The limit of 45 s leaves a margin over the 30 s that pooled threads linger.
    do {
        now = sample(pid);
        if (now.threads <= baseline.threads && now.descriptors <= baseline.descriptors) {
            std::printf("%-30s threads %d, descriptors %d: at baseline after %.1f s\n", phase,
                        now.threads, now.descriptors,
                        std::chrono::duration<double>(Clock::now() - start).count());
            return;
        }
        std::this_thread::sleep_for(100ms);
    } while (Clock::now() - start < 45s);
    fail(std::string(phase) + ": threads " + std::to_string(now.threads) + ", descriptors " +
         std::to_string(now.descriptors) + " not back to " + std::to_string(baseline.threads) +
         " and " + std::to_string(baseline.descriptors));
}

// Two callers from each of Nodes/2 addresses hold a node at once: every node
// is free, and none of those addresses keeps a place it does not use.
void everyNodeFree(std::uint16_t port, std::uint32_t firstAddress, const char* phase) {
    // Keeps every connection open until the function returns, so that the nodes are occupied at
    // the same time; leaving the function hangs them all up.
    std::vector<std::unique_ptr<Caller>> held;
    std::set<int> nodes;
    std::string got;
    for (int i = 0; i < Nodes; ++i) {
        // Callers 0 and 1 come from firstAddress, 48 and 49 from firstAddress + 24. Each address
        // is filled exactly to its limit of 2, so a single place left over from earlier would get
        // a caller refused.
        held.push_back(
            std::make_unique<Caller>(firstAddress + static_cast<std::uint32_t>(i / 2), port));
        const int node = held.back()->meetBbs(got);
        if (node == 0 || !held.back()->send("hold\r\n") || !held.back()->readLine(got) ||
            got != "ok") {
            fail(std::string(phase) + ": caller " + std::to_string(i) + " not held: " + got);
            continue;
        }
        // A set, so a node given out twice counts once and only 50 different nodes pass the check
        // below.
        nodes.insert(node);
    }
    std::printf("%-30s %zu of %d nodes held, two callers from each of %d addresses\n", phase,
                nodes.size(), Nodes, Nodes / 2);
    if (static_cast<int>(nodes.size()) != Nodes) {
        fail(std::string(phase) + ": not every node was free");
    }
}

// The server's log holds a line that matches, within the time.
bool logged(ServerProcess& server, const std::string& text, std::chrono::seconds within = 10s) {
    const auto deadline = Clock::now() + within;
    do {
        // Searches all the text returned, not just what is new since the call, so a line logged
        // before the call counts as well.
        if (server.standardError().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return false;
}

// `defences` is the body of the [defences] section, with each line ending in CR LF.
std::string settings(std::uint16_t port, const std::string& bbs, const std::string& defences) {
    return ServerProcess::settingsText(port, Nodes, 2, "", bbs + " %H %N") + "[defences]\r\n" +
           defences;
}

void floodPhase(const std::string& program, const std::string& bbs, int floodConnects) {
    ServerProcess server(program);
    const auto port = testing_support::freePort();
    server.writeSettings(
        settings(port, bbs, "peraddress=2\r\nbanconnects=10\r\nbanwithin=10\r\nbanfor=60\r\n"));
    if (!server.startListening(port)) {
        fail("the server with defences never listened: " + server.standardError());
        return;
    }
    const std::uint32_t honestFirst = addressOf("127.1.0.1");
    // Shared by the warm-up and all honest threads; each visit takes the next address, which keeps
    // honest callers clear of the limit and the ban.
    std::atomic<std::uint32_t> nextHonest{0};
    std::string got;
    {
        // One complete visit before the baseline is taken, so that what the server keeps after its
        // first caller is not mistaken for a leak later.
        Caller warmUp(honestFirst + nextHonest++, port);
        if (warmUp.meetBbs(got) == 0 || !warmUp.send("exit\r\n")) {
            fail("warm-up caller not served: " + got);
        }
        warmUp.endsWithin();
    }
    std::this_thread::sleep_for(500ms);
    const Sample baseline = sample(server.pid());

    std::atomic<bool> floodOver{false};
    std::atomic<long> served{0}, refused{0};
    std::mutex timesLock;
    std::vector<double> readyMs;
    std::vector<std::thread> honest;
    for (int c = 0; c < HonestCallers; ++c) {
        // Captures locals by reference, which holds only because every thread is joined before
        // this function returns.
        honest.emplace_back([&] {
            std::vector<double> mine;
            // Looked at between visits only: a visit under way when the flood ends is finished and
            // counted.
            while (!floodOver) {
                const auto start = Clock::now();
                Caller caller(honestFirst + nextHonest++ % 60000, port);
                std::string line;
                if (caller.meetBbs(line) == 0) {
                    ++refused;
                    fail("an honest caller was not served: '" + line + "'");
                    continue;
                }
                // Measured from before the connect to the BBS's line; the goodbye is left out.
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (!caller.send("exit\r\n") || !caller.readLine(line) || line != "bye" ||
                    !caller.endsWithin()) {
                    fail("an honest caller's visit did not end: '" + line + "'");
                }
                ++served;
            }
            // Each thread merges its own list once at its end, so the lock does not disturb the
            // timings.
            std::lock_guard hold(timesLock);
            readyMs.insert(readyMs.end(), mine.begin(), mine.end());
        });
    }

    const double cpuBefore = cpuSeconds(server.pid());
    const auto floodStart = Clock::now();
    long connected = 0;
    for (int i = 0; i < floodConnects; ++i) {
        // Lives for one round: the reset goes out at the closing brace, before the next connect. A
        // connect that fails is not an error here, only missing from the count.
        Caller flooder(addressOf("127.0.0.1"), port);
        connected += flooder.connected() ? 1 : 0;
        flooder.resetOnClose();
    }
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    // CPU time over wall time: 3 CPU seconds in a 2 s flood are 1.5 cores. The work for the honest
    // callers is included.
    const double cores = (cpuSeconds(server.pid()) - cpuBefore) / floodSeconds;
    floodOver = true;
    for (auto& thread : honest) {
        thread.join();
    }
    std::sort(readyMs.begin(), readyMs.end());
    // With 1000 times the index is 999 * 99 / 100 = 989, the 990th smallest. The test for empty
    // also keeps size() - 1 from wrapping round.
    const double p99 = readyMs.empty() ? 0 : readyMs[(readyMs.size() - 1) * 99 / 100];
    std::printf(
        "flood                          %ld of %d connects in %.2f s (%.0f/s), server %.2f cores\n",
        connected, floodConnects, floodSeconds, connected / floodSeconds, cores);
    std::printf(
        "honest callers during it       served %ld, refused %ld, to the BBS's line p99 %.1f ms\n",
        served.load(), refused.load(), p99);
    if (served == 0) {
        fail("no honest caller was served during the flood");
    }
    // The numbers repeat banconnects and banwithin from the settings above; change them together.
    if (!logged(server, "ban from=127.0.0.1 connects=10 seconds=10 until=")) {
        fail("the flood was never banned");
    }
    {
        // Has to come while the 60 s ban still holds, so before the waits for the baseline.
        Caller banned(addressOf("127.0.0.1"), port);
        if (!banned.endsWithin()) {
            fail("a connect from the banned address was not closed");
        }
    }
    backToBaseline(server.pid(), baseline, "after the flood");
    // The first honest addresses, each of which had a caller online during the flood.
    everyNodeFree(port, honestFirst, "after the flood");
    backToBaseline(server.pid(), baseline, "after every node was held");
    server.signal(SIGTERM);
    if (!server.exited(15s) || server.exitCode() != 0) {
        fail("the server with defences did not exit with code 0");
    }
}

// Sets only the limit per address, then checks that connections which say nothing do not hold up a
// caller from elsewhere.
void idlePhase(const std::string& program, const std::string& bbs) {
    ServerProcess server(program);
    const auto port = testing_support::freePort();
    server.writeSettings(settings(port, bbs, "peraddress=2\r\n"));
    if (!server.startListening(port)) {
        fail("the server with a limit per address never listened: " + server.standardError());
        return;
    }
    std::this_thread::sleep_for(500ms);
    const Sample baseline = sample(server.pid());
    constexpr int Idle = 2000;
    std::vector<std::unique_ptr<Caller>> idle;
    for (int i = 0; i < Idle; ++i) {
        // Non-blocking, so that opening them does not wait for each handshake. All stay open
        // together, so this process's limit on open files must allow for them.
        idle.push_back(std::make_unique<Caller>(addressOf("127.0.0.3"), port, false));
        if (!idle.back()->connected()) {
            fail("idle connection " + std::to_string(i) + " not opened");
            break;
        }
    }
    const auto start = Clock::now();
    std::string got;
    // Called while the idle connections are still open; the time covers connect, greeting and the
    // BBS's line.
    Caller other(addressOf("127.0.0.4"), port);
    const int node = other.meetBbs(got);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "%d idle from 127.0.0.3         a caller from 127.0.0.4 on node %d after %.1f ms; server "
        "threads %d\n",
        Idle, node, ms, sample(server.pid()).threads);
    if (node == 0) {
        fail("the caller from another address was not served: " + got);
    }
    if (ms > 2000) {
        fail("the caller from another address waited behind the idle connections");
    }
    other.send("exit\r\n");
    other.endsWithin();
    if (!logged(server, "refused from=127.0.0.3:")) {
        fail("no over-limit refusal logged for the idle address");
    }
    // Closes all the idle connections; the baseline could not be expected back while they are
    // open.
    idle.clear();
    backToBaseline(server.pid(), baseline, "after the idle connections");
    // Starts at the idle address itself: its two callers get in only if the places of its earlier
    // connections were given back.
    everyNodeFree(port, addressOf("127.0.0.3"), "after the idle connections");
    server.signal(SIGTERM);
    if (!server.exited(15s) || server.exitCode() != 0) {
        fail("the server with a limit per address did not exit with code 0");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: SoakAttack <server> <soak-bbs> [flood-connects]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Made absolute so that the command in the settings does not depend on the server's working
    // directory.
    const std::string bbs = std::filesystem::absolute(argv[2]).string();
    floodPhase(argv[1], bbs, argc > 3 ? std::atoi(argv[3]) : 20000);
    idlePhase(argv[1], bbs);
    std::printf("soak attack %s\n", failedChecks == 0 ? "passed" : "FAILED");
    return failedChecks == 0 ? 0 : 1;
}
