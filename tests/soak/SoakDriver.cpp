// Soak test of the built server: starts it headless in a directory of its own
// with SoakBbs as the BBS, runs a mixed population of callers against it, holds
// every node, ends with a close request while callers are online, and checks
// what must hold throughout. Prints figures; exits 1 on any failed check.
// Then a second server runs under a low descriptor limit, and a third under an
// address-space limit, and more callers than the limit allows call at once:
// each is served or hears BUSY.
//   SoakDriver <server-program> <soak-bbs> [callers] [seconds] [maxconn] [concurrency]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SoakSocket.h"
#include "platform/SystemError.h"
#include "tests/FreePort.h"

// POSIX leaves the declaration of environ to the program. Server::start walks this list to build
// the environment it hands to the server.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Callers compare this byte for byte and read exactly its 20 bytes, so the length of the text also
// decides where the next line is taken to begin.
const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";
// Bounds a single blocked send or receive, not a whole visit. A caller that keeps getting bytes
// may stay longer than this.
constexpr int CallerTimeoutS = 10;

// The exit code rests on this count alone. It is atomic because main also reads it outside the
// lock while fail may run in many caller threads.
std::atomic<int> failedChecks{0};
std::mutex reportLock;

// Counts each failure but prints the first 20 only: the old value is compared, so 0 to 19 print
// and the 21st call just counts. The lock keeps lines from different threads whole.
void fail(const std::string& what) {
    std::lock_guard hold(reportLock);
    if (failedChecks++ < 20) {
        std::printf("FAIL: %s\n", what.c_str());
        std::fflush(stdout);
    }
}

// Gives an empty string when the file can't be opened, and the callers count on that for processes
// that have gone. It streams to the end instead of asking for a size, since files under /proc
// report a size of 0.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// ---- the server and what is sampled of it ---------------------------------

struct Sample {
    // A field stays 0 when its line isn't found, as for a process that no longer exists.
    int threads = 0;
    long rssKiB = 0;
    long peakRssKiB = 0;
};

// Owns one server process and its temporary directory. The constructor only prepares the files and
// start() launches the process; reap() must then be called again and again, because nothing else
// notices the end. pid_ is positive from start() until reap() has seen the end, and status() means
// something only after that.
class Server {
public:
    Server(const std::string& program, const std::string& bbs, std::uint16_t port, int maxconn)
        : port_(port) {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vorntelsrv-soak-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        dir_ = pattern;
        program_ = dir_ / "VornTelSrv";
        // The program is copied so that it lies beside its settings file in the directory that
        // also becomes its working directory. The destructor removes all of it together.
        std::filesystem::copy_file(program, program_);
        // workingdir is left out on purpose: the saved file must have it.
        std::ofstream(settingsPath(), std::ios::binary)
            << "[config]\r\nport=" << port << "\r\nmaxconn=" << maxconn
            << "\r\nvisibility=2\r\ncommandline=" << bbs << " %H %N\r\n";
    }
    ~Server() {
        // The test guards more than an unstarted server: kill with a pid of -1 would signal every
        // process the driver may signal. A server already reaped has pid_ at -1 and its entry
        // erased, so there is nothing left to do for it.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            std::lock_guard hold(reaping().lock);
            reaping().servers.erase(pid_);
        }
        // The error code form keeps the destructor from throwing when something in the directory
        // can't be removed.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path settingsPath() const { return dir_ / "VornTelSrv.INI"; }
    std::string standardError() const { return readFile(dir_ / "stderr.txt"); }
    pid_t pid() const { return pid_; }

    // launcher: words in front of the program, the first a full path.
    void start(std::vector<std::string> launcher = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string errPath = (dir_ / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0644);
        // The actions run in the child before the program is executed, so the server starts in its
        // own directory while the driver's working directory stays as it was.
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // Without DISPLAY the server finds no X display and runs headless. The comparison
            // includes the equals sign and starts at the first character, so WAYLAND_DISPLAY, for
            // one, is passed on.
            if (std::strncmp(*e, "DISPLAY=", 8) != 0) {
                env.push_back(*e);
            }
        }
        env.push_back(nullptr);
        // The program goes last, after the launcher's words. With no launcher it is argv[0]
        // itself, and argv[0] is also the path that is spawned.
        launcher.push_back(program_.string());
        std::vector<char*> argv;
        for (auto& word : launcher) {
            // These pointers lead into the strings of launcher, so launcher must not grow or
            // change between here and the spawn.
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // Held from before the spawn until the pid is registered. Otherwise a reap in another
        // thread could collect a server that ended at once, find no entry for its pid and drop the
        // status, and this server would look alive for good.
        std::lock_guard hold(reaping().lock);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) {
            throw std::runtime_error("posix_spawn of the server failed");
        }
        // An entry without a value means started and not yet reaped.
        reaping().servers[pid_] = std::nullopt;
        posix_spawn_file_actions_destroy(&actions);
    }

    // Reaps whatever ended among our children (the servers, and orphans that
    // come to us as subreaper); true once this server itself has ended. Only
    // servers' statuses are kept: an orphan's pid comes round again (thousands
    // of BBSes pass through here), and a server given it must not look ended.
    bool reap() {
        std::lock_guard hold(reaping().lock);
        for (;;) {
            int status = 0;
            // With -1 this may collect another Server's process, which is why statuses go to the
            // shared map and not straight into status_. A result of 0 means children remain but
            // none has ended, and a negative one that there are none; both end the loop.
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                break;
            }
            if (const auto server = reaping().servers.find(pid);
                server != reaping().servers.end()) {
                server->second = status;
            }
        }
        // Once the end has been noted this block is skipped, but the loop above still runs.
        // Calling reap() on an ended server therefore keeps collecting orphans and the statuses of
        // other servers.
        if (pid_ > 0) {
            const auto self = reaping().servers.find(pid_);
            if (self->second.has_value()) {
                status_ = *self->second;
                reaping().servers.erase(self);
                // The kernel may give the old number to another process from now on, so it is
                // forgotten here and the destructor can't kill a stranger.
                pid_ = -1;
            }
        }
        return pid_ < 0;
    }
    int status() const { return status_; }

    Sample sample() const {
        Sample s;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            // The number follows the colon after blanks, which atol skips, and it stops at the
            // unit. "VmRSS:   5120 kB" gives 5120.
            const auto value = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
            if (line.rfind("Threads:", 0) == 0) {
                s.threads = static_cast<int>(value());
            } else if (line.rfind("VmRSS:", 0) == 0) {
                s.rssKiB = value();
            } else if (line.rfind("VmHWM:", 0) == 0) {
                s.peakRssKiB = value();
            }
        }
        return s;
    }

    // What the descriptors are, for a report.
    std::string descriptorTargets() const {
        std::string list;
        std::error_code error;
        // The error code forms are used here and in the other walks under /proc because a process
        // may end in mid-walk. The walk then stops early instead of throwing.
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd",
                                                           error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::error_code ignored;
            list += " " + it->path().filename().string() + "=" +
                    std::filesystem::read_symlink(it->path(), ignored).string();
        }
        list += "; threads:";
        for (auto it = std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(pid_) + "/task", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::string comm = readFile(it->path() / "comm");
            std::string wchan = readFile(it->path() / "wchan");
            // Strips the LF that the kernel puts after the name. For an empty text
            // find_last_not_of gives npos, npos + 1 wraps to 0, and the erase does nothing.
            comm.erase(comm.find_last_not_of('\n') + 1);
            list += " " + comm + "(" + wchan + ")";
        }
        return list;
    }

    // Compared with the idle count to find leaked descriptors. An unreadable directory counts as
    // 0.
    int descriptors() const {
        int count = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd",
                                                           error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++count;
        }
        return count;
    }

    // The server's zombie children now.
    std::vector<pid_t> zombies() const {
        std::vector<pid_t> found;
        std::error_code error;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        // The kernel lists children under the thread that created them, so every thread of the
        // server has to be asked, not just the main one.
        for (auto it = std::filesystem::directory_iterator(tasks, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::ifstream children(it->path() / "children");
            pid_t child = 0;
            while (children >> child) {
                const std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
                // The state letter comes two characters after the bracket that closes the name, as
                // in "4321 (SoakBbs) Z 4300". The search runs from the right because a process
                // name may itself hold brackets.
                const auto close = stat.rfind(')');
                if (close != std::string::npos && close + 2 < stat.size() &&
                    stat[close + 2] == 'Z') {
                    found.push_back(child);
                }
            }
        }
        return found;
    }

private:
    // The servers started and not yet found ended, with a status once reaped
    // (by any Server's reap).
    struct Reaping {
        // Guards the map, and through start() and reap() also the moment between a spawn and its
        // entry.
        std::mutex lock;
        std::map<pid_t, std::optional<int>> servers;
    };
    // One map for all Server objects, made on first use. Two servers can exist at once in this
    // driver, and each one's reap may collect the other's status.
    static Reaping& reaping() {
        static Reaping shared;
        return shared;
    }

    std::filesystem::path dir_;
    std::filesystem::path program_;
    std::uint16_t port_;
    // -1 both before start() and after the end has been seen, so reap() returns true for a server
    // that was never started.
    pid_t pid_ = -1;
    // -1 until the server is reaped. A status from waitpid isn't negative here, so the checks at
    // the close read a negative value as "still running".
    int status_ = -1;
};

// Samples the server every 50 ms: reaps, tracks zombies' ages and the peaks.
class Sampler {
public:
    // The thread starts during construction, so the server must have been started already;
    // otherwise reap() would report it as ended.
    explicit Sampler(Server& server) : server_(server), thread_([this] { run(); }) {}
    ~Sampler() {
        // The join must come before the members go, since run() uses them. It waits for at most
        // the round in progress and its 50 ms sleep.
        stop_ = true;
        thread_.join();
    }
    double oldestZombieS() const { return oldestZombieMs_.load() / 1000.0; }
    int peakThreads() const { return peakThreads_; }

private:
    void run() {
        // The time each present zombie was first sighted. Ages count from that sighting, so a
        // zombie may be up to about one round older than reported, and one that comes and goes
        // between two rounds isn't seen.
        std::map<pid_t, Clock::time_point> seen;
        while (!stop_) {
            // After the server's end the thread keeps reaping and samples nothing more. The later
            // servers and their orphans still profit from that.
            if (!server_.reap()) {
                const auto now = Clock::now();
                // Built afresh each round so that a pid that is no longer a zombie drops out. If
                // the number comes round again for a new zombie, its age starts at 0 and not at
                // the old sighting.
                std::map<pid_t, Clock::time_point> still;
                for (pid_t zombie : server_.zombies()) {
                    auto first = seen.count(zombie) ? seen[zombie] : now;
                    still[zombie] = first;
                    const long ageMs =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - first).count();
                    if (ageMs > oldestZombieMs_) {
                        oldestZombieMs_ = ageMs;
                    }
                }
                seen = std::move(still);
                // Only this thread writes the peak, so the separate load and store can't lose a
                // value.
                peakThreads_ = std::max(peakThreads_.load(), server_.sample().threads);
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    Server& server_;
    std::atomic<bool> stop_{false};
    std::atomic<long> oldestZombieMs_{0};
    std::atomic<int> peakThreads_{0};
    // Must stay the last member. Members are initialised in the order of their declaration, and
    // run() reads the flag and both figures as soon as the thread exists.
    std::thread thread_;
};

// ---- one caller ------------------------------------------------------------

std::uint16_t serverPort = 0;

// One blocking loopback connection, opened by the constructor and closed by the destructor, so the
// scope of a Caller is the time it is online. Copying is barred because two owners would close the
// same descriptor. The methods return false on failure and leave the reason in lastError().
class Caller {
public:
    Caller() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // A call that waits this long fails with EAGAIN. The flood visit relies on that code to
        // tell a server that is stuck from one that has ended the stream.
        timeval limit{CallerTimeoutS, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(serverPort);
        connected_ = soak::connectTo(fd_, address);
    }
    ~Caller() { hangUp(); }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    bool connected() const { return connected_; }

    // Loops because a send may take only part of the bytes, as it can when a time-out falls in the
    // middle. True means that all bytes were handed to the kernel, not that the server read them.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = platform::retryOnEintr([&] {
                return ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            });
            if (n <= 0) {
                lastError_ = n < 0 ? errno : 0;
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Never asks for more than is still missing: with 12 of 20 bytes in, the next receive asks for
    // at most 8. What follows, such as the BBS's first line, stays in the socket for readLine.
    bool readExactly(std::string& out, std::size_t count) {
        out.clear();
        char buffer[256];
        while (out.size() < count) {
            const ssize_t n = platform::retryOnEintr([&] {
                return ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            });
            if (n <= 0) {
                // A receive of 0 is an orderly end of the stream, and errno would then be left
                // from some earlier call, so 0 is stored instead.
                lastError_ = n < 0 ? errno : 0;
                return false;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // One line without its CR LF.
    bool readLine(std::string& line) {
        if (soak::readLine(fd_, line)) {
            return true;
        }
        lastError_ = errno;
        return false;
    }

    // Until the server ends the stream, in order or by a reset; false on a time-out.
    bool readToEnd() {
        if (soak::readsToEnd(fd_)) {
            return true;
        }
        lastError_ = errno;
        return false;
    }

    void reset() {
        // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
        // normal end of a stream.
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        hangUp();
    }
    // May be called twice. The destructor calls it again after a reset, and by then fd_ is -1.
    void hangUp() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int lastError() const { return lastError_; }

private:
    int fd_;
    bool connected_ = false;
    int lastError_ = 0;
};

// Faulted is a success for the test: the caller misbehaved on purpose and the server bore it. Only
// Failed counts as a failed check by itself; whether Refused is right depends on the phase, which
// judges it.
enum class Outcome { Served, Refused, Faulted, Failed };

// Starts as Failed, so a path that forgets to set an outcome shows up as a failure and not as a
// served caller.
struct Visit {
    Outcome outcome = Outcome::Failed;
    int node = 0;
    pid_t bbs = 0;
    std::string failure;
};

// Must be called before anything else uses the caller, since the text comes from its last error.
// After an orderly end that error is 0, and the words in brackets then name no error.
Visit failed(const std::string& why, const Caller& caller) {
    Visit visit;
    visit.failure = why + " (" + std::strerror(caller.lastError()) + ")";
    return visit;
}

// Greeting, then either BUSY or the BBS's "ready <node> <pid>".
Visit greetAndMeetBbs(Caller& caller, const std::string& firstInput) {
    if (!caller.connected()) {
        return failed("connect", caller);
    }
    // Sent before the greeting is read, so the input may reach the server before it has finished
    // greeting.
    if (!caller.send(firstInput)) {
        return failed("first input", caller);
    }
    std::string text;
    if (!caller.readExactly(text, Greeting.size()) || text != Greeting) {
        return failed("greeting", caller);
    }
    if (!caller.readLine(text)) {
        return failed("line after the greeting", caller);
    }
    Visit visit;
    if (text == "BUSY") {
        // BUSY alone isn't enough. The server must also end the stream, or a refused caller would
        // be left hanging.
        visit.outcome = caller.readToEnd() ? Outcome::Refused : Outcome::Failed;
        if (visit.outcome == Outcome::Failed) {
            visit.failure = "no end after BUSY";
        }
        return visit;
    }
    // Both numbers must be there: "ready 7 4321" gives node 7 and BBS pid 4321, while "ready 7"
    // matches one and is a failure.
    if (std::sscanf(text.c_str(), "ready %d %d", &visit.node, &visit.bbs) != 2) {
        visit.failure = "unexpected line: " + text;
        return visit;
    }
    visit.outcome = Outcome::Served;
    return visit;
}

enum class Kind {
    Well,
    TelnetBurst,
    BbsAborts,
    BbsForks,
    BbsIgnoresTerm,
    BbsHolds,
    ResetBeforeGreeting,
    ResetInDrain,
    ResetWhileBbsRuns,
    Flood,
    NeverReads,
    TypedAhead,
};

struct KindInfo {
    Kind kind;
    const char* name;
    int weight;
};

// Weights are shares of their sum, which is 106 here and need not be 100. mixedPhase adds them up
// itself, so a row can be added or changed without touching the others.
constexpr KindInfo Kinds[] = {
    {Kind::Well, "well-behaved", 34},
    {Kind::TelnetBurst, "telnet burst", 10},
    {Kind::BbsAborts, "bbs aborts", 8},
    {Kind::BbsForks, "bbs forks", 8},
    {Kind::BbsIgnoresTerm, "bbs ignores TERM", 6},
    {Kind::BbsHolds, "bbs holds", 8},
    {Kind::ResetBeforeGreeting, "reset before greeting", 7},
    {Kind::ResetInDrain, "reset in drain", 7},
    {Kind::ResetWhileBbsRuns, "reset while bbs runs", 7},
    {Kind::Flood, "flood without LF", 3},
    {Kind::NeverReads, "never reads", 2},
    {Kind::TypedAhead, "typed ahead", 6},
};

std::string telnetBurst() {
    const unsigned char sequence[] = {255, 251, 1,   255, 251, 3,  255, 253, 24,  255, 253,
                                      31,  255, 250, 31,  0,   80, 0,   24,  255, 240};
    std::string burst;
    for (int i = 0; i < 8; ++i) {
        // Appended by length because the sequence holds zero bytes, at which a C string would end.
        // Eight rounds of 21 bytes make 168, and the CR LF after them ends the caller's first
        // line.
        burst.append(reinterpret_cast<const char*>(sequence), sizeof sequence);
    }
    return burst + "\r\n";
}

// Asks the BBS for a behaviour and checks its answer.
Visit askBbs(Caller& caller, Visit visit, const std::string& command, const char* answer) {
    // The visit is handed back unchanged when all goes well, so node and pid survive. A null
    // answer means that none is awaited, as for "abort", where the BBS dies without a word.
    if (!caller.send(command + "\r\n")) {
        return failed("command", caller);
    }
    std::string text;
    if (answer != nullptr && (!caller.readLine(text) || text != answer)) {
        return failed(command + " got '" + text + "'", caller);
    }
    return visit;
}

// Plays one caller from connect to hang-up. The first switch deals with kinds that never talk to a
// BBS and return from there; the others share the greeting and the "ready" line, and the second
// switch then plays out what each wants of its BBS. The random engine belongs to the calling
// thread and isn't locked.
Visit visitAs(Kind kind, std::mt19937& random) {
    Caller caller;
    auto pause = [&](int minMs, int maxMs) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution(minMs, maxMs)(random)));
    };
    switch (kind) {
        case Kind::ResetBeforeGreeting: {
            Visit visit;
            // A reset counts as Faulted only when there was a connection to reset; otherwise the
            // server refused the connect, which is a failure.
            visit.outcome = caller.connected() ? Outcome::Faulted : Outcome::Failed;
            caller.reset();
            return visit;
        }
        case Kind::ResetInDrain: {
            std::string text;
            if (!caller.connected() || !caller.readExactly(text, Greeting.size())) {
                return failed("greeting", caller);
            }
            // There is no line end, so the server is still waiting for the rest of the line when
            // the reset comes. The result is ignored because the connection is dropped either way.
            caller.send("partial input");
            caller.reset();
            Visit visit;
            visit.outcome = Outcome::Faulted;
            return visit;
        }
        case Kind::Flood: {
            std::string text;
            if (!caller.connected() || !caller.readExactly(text, Greeting.size())) {
                return failed("greeting", caller);
            }
            const std::string chunk(16384, 'x');
            // Up to 256 KiB without an LF. A failed send just ends the loop, as the server is
            // expected to cut such a caller off.
            for (int i = 0; i < 16 && caller.send(chunk); ++i) {
            }
            // EAGAIN means that a send waited out its 10 s: the server neither read nor closed. A
            // reset or a broken pipe is the wanted end, and an error of 0 means that all 16 chunks
            // went out.
            if (caller.lastError() == EAGAIN) {
                return failed("flood stuck", caller);
            }
            if (!caller.readToEnd()) {
                return failed("no end after the flood", caller);
            }
            Visit visit;
            visit.outcome = Outcome::Faulted;
            return visit;
        }
        case Kind::NeverReads: {
            Visit visit;
            visit.outcome = caller.connected() ? Outcome::Faulted : Outcome::Failed;
            // Stays connected, silent and with the greeting unread, then hangs up through the
            // destructor on return.
            pause(100, 500);
            return visit;
        }
        default:
            break;
    }

    // A caller that types ahead sends its order for the BBS with its first
    // line, in one write: the drain must leave it in the socket.
    const std::string typed = "typed ahead " + std::to_string(random());
    // A bare line end satisfies the server's wait for a first line without giving the BBS anything
    // to read.
    std::string firstInput = "\r\n";
    if (kind == Kind::TelnetBurst) {
        firstInput = telnetBurst();
    } else if (kind == Kind::TypedAhead) {
        firstInput = "\r\necho " + typed + "\r\n";
    }
    Visit visit = greetAndMeetBbs(caller, firstInput);
    if (visit.outcome != Outcome::Served) {
        return visit;
    }
    switch (kind) {
        case Kind::TypedAhead: {
            std::string text;
            // The random number in the text ties the echo to this visit, so an answer meant for
            // another caller would not match.
            if (!caller.readLine(text) || text != typed) {
                return failed("typed ahead, the BBS said '" + text + "'", caller);
            }
            break;
        }
        case Kind::Well:
        case Kind::TelnetBurst:
            visit = askBbs(caller, visit, "exit", "bye");
            break;
        case Kind::BbsAborts:
            visit = askBbs(caller, visit, "abort", nullptr);
            break;
        case Kind::BbsForks: {
            visit = askBbs(caller, visit, "fork", "forked");
            // The grandchild still holds the socket; the server's end must come anyway.
            const auto start = Clock::now();
            // The clock starts once "forked" has been read. The grandchild lets go of the socket
            // by itself after 2000 ms, so an end that came only from its exit would arrive after
            // the 1500 ms allowed here and fail.
            if (visit.outcome == Outcome::Served &&
                (!caller.readToEnd() || Clock::now() - start > 1500ms)) {
                return failed("no end while a grandchild holds the socket", caller);
            }
            return visit;
        }
        case Kind::BbsIgnoresTerm:
        case Kind::BbsHolds:
            // Such a BBS runs until the caller hangs up, so reading to the end here would wait out
            // the 10 s. The visit returns instead, and the destructor's hang-up is what ends the
            // BBS.
            visit = askBbs(caller, visit, kind == Kind::BbsHolds ? "hold" : "ignoreterm", "ok");
            pause(0, 50);
            return visit;
        case Kind::ResetWhileBbsRuns:
            visit = askBbs(caller, visit, "hold", "ok");
            pause(0, 20);
            caller.reset();
            // A Failed from askBbs is left as it is, so that its reason isn't lost.
            if (visit.outcome == Outcome::Served) {
                visit.outcome = Outcome::Faulted;
            }
            return visit;
        default:
            break;
    }
    // The kinds that reach this point have a BBS that ends by itself, and the server must then
    // close the caller's connection without being prompted.
    if (visit.outcome == Outcome::Served && !caller.readToEnd()) {
        return failed("no end after the BBS", caller);
    }
    return visit;
}

// Atomic because all worker threads add to one tally. Adding a failed visit also reports it
// through fail(), so phases that copy figures from one tally to another must add the numbers and
// not the visits.
struct Tally {
    std::atomic<long> served{0}, refused{0}, faulted{0}, failed{0};
    void add(const Visit& visit, const char* kindName) {
        switch (visit.outcome) {
            case Outcome::Served:
                ++served;
                break;
            case Outcome::Refused:
                ++refused;
                break;
            case Outcome::Faulted:
                ++faulted;
                break;
            case Outcome::Failed:
                ++failed;
                fail(std::string(kindName) + ": " + visit.failure);
                break;
        }
    }
};

// ---- phases ----------------------------------------------------------------

// Connection threads end shortly after their callers, and their descriptors
// with them; the server's painting threads run from its start.
bool backToBaseline(Server& server, int threads, int descriptors, const char* phase) {
    const auto start = Clock::now();
    // The loop below runs at least once and passes on the first reading that is low enough, so a
    // quick server isn't held up for the whole time.
    const auto deadline = start + 45s;
    Sample now;
    int fds = 0;
    do {
        now = server.sample();
        fds = server.descriptors();
        // Fewer than at baseline is accepted too. Both figures must be low in the same round, as
        // threads and descriptors may go at different moments.
        if (now.threads <= threads && fds <= descriptors) {
            std::printf("%-22s threads %d, descriptors %d: at baseline after %.1f s\n", phase,
                        now.threads, fds,
                        std::chrono::duration<double>(Clock::now() - start).count());
            return true;
        }
        std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    // The descriptors and thread names are listed at this point because they show what is still
    // held; a moment later it might have gone.
    fail(std::string(phase) + ": threads " + std::to_string(now.threads) + " and descriptors " +
         std::to_string(fds) + " not back to " + std::to_string(threads) + " and " +
         std::to_string(descriptors) + ":" + server.descriptorTargets());
    return false;
}

// Each worker is one caller after another, so at most "concurrency" callers are online from here.
// The phase ends when the count or the time runs out, whichever comes first, and visits already
// begun are finished.
void mixedPhase(long callers, double seconds, int concurrency, Tally& tally) {
    std::atomic<long> next{0};
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int totalWeight = 0;
    for (const auto& info : Kinds) {
        totalWeight += info.weight;
    }
    std::vector<std::thread> workers;
    std::atomic<long> busyInMix{0};
    for (int w = 0; w < concurrency; ++w) {
        workers.emplace_back([&, w] {
            // A fixed seed for each worker, 17 for the first and 7936 for the second, gives each
            // the same random sequence on every run. How the workers interleave still varies.
            std::mt19937 random(static_cast<unsigned>(w * 7919 + 17));
            // The shared counter hands out tickets, so the workers together start no more than
            // "callers" visits however unevenly they progress.
            while (next++ < callers && Clock::now() < deadline) {
                int pick = std::uniform_int_distribution(0, totalWeight - 1)(random);
                const KindInfo* chosen = &Kinds[0];
                for (const auto& info : Kinds) {
                    // Walks the weights down. A pick of 45 is past well-behaved (45 - 34 = 11) and
                    // past telnet burst (11 - 10 = 1), and 1 is below 8, so "bbs aborts" is
                    // chosen.
                    if (pick < info.weight) {
                        chosen = &info;
                        break;
                    }
                    pick -= info.weight;
                }
                const Visit visit = visitAs(chosen->kind, random);
                if (visit.outcome == Outcome::Refused) {
                    ++busyInMix;
                }
                tally.add(visit, chosen->name);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Holds only while concurrency stays below maxconn, as with the defaults of 64 and 200. A BUSY
    // then means that nodes weren't given back in time after earlier callers.
    if (busyInMix > 0) {
        fail("BUSY with fewer callers online than nodes: " + std::to_string(busyInMix.load()));
    }
}

// Holds maxconn callers at their BBS at once; checks that every node was given.
std::vector<std::unique_ptr<Caller>> holdEveryNode(int maxconn, const char* phase, Tally& tally,
                                                   std::vector<pid_t>* bbsPids = nullptr,
                                                   bool someIgnoreTerm = false) {
    // Sized in advance so that each opener writes to slots of its own. That needs no lock, which
    // push_back would.
    std::vector<std::unique_ptr<Caller>> held(static_cast<std::size_t>(maxconn));
    std::vector<Visit> visits(static_cast<std::size_t>(maxconn));
    std::vector<std::thread> openers;
    constexpr int Openers = 32;
    for (int o = 0; o < Openers; ++o) {
        openers.emplace_back([&, o] {
            // Each opener takes every 32nd index: with 200 callers, opener 5 opens 5, 37, 69 and
            // so on up to 197. With fewer callers than openers, some have nothing to do.
            for (int i = o; i < maxconn; i += Openers) {
                auto caller = std::make_unique<Caller>();
                Visit visit = greetAndMeetBbs(*caller, "\r\n");
                if (visit.outcome == Outcome::Served) {
                    const bool ignore = someIgnoreTerm && i % 2 == 1;
                    visit = askBbs(*caller, visit, ignore ? "ignoreterm" : "hold", "ok");
                }
                visits[static_cast<std::size_t>(i)] = visit;
                held[static_cast<std::size_t>(i)] = std::move(caller);
            }
        });
    }
    for (auto& opener : openers) {
        opener.join();
    }
    std::set<int> nodes;
    // Tallied after the joins, in one thread, which is why the set and the pid list need no lock.
    for (const Visit& visit : visits) {
        tally.add(visit, phase);
        if (visit.outcome == Outcome::Served) {
            nodes.insert(visit.node);
            if (bbsPids != nullptr) {
                bbsPids->push_back(visit.bbs);
            }
        }
    }
    // As many distinct nodes as callers, with 1 the lowest and maxconn the highest, leaves no gap.
    // When 64 callers are held on a server with 200 nodes, this also demands that they get 1 to
    // 64. The count is tested first, so begin() isn't read from an empty set when callers were
    // asked for.
    const bool all = static_cast<int>(nodes.size()) == maxconn && *nodes.begin() == 1 &&
                     *nodes.rbegin() == maxconn;
    std::printf("%-22s %zu of %d callers hold distinct nodes\n", phase, nodes.size(), maxconn);
    if (!all) {
        fail(std::string(phase) + ": not every node was given");
    }
    // The callers stay online as long as this vector lives. Dropping it hangs them all up and
    // frees the nodes.
    return held;
}

struct ShortageFigures {
    std::atomic<long> served{0}, refused{0}, lost{0};
};

// A limit of the machine, as prlimit sets it, and the reasons the log may give
// for the callers it refuses.
struct ShortageLimit {
    const char* title;   // "descriptor shortage"
    const char* limit;   // prlimit's option
    const char* server;  // "the server with 128 descriptors"
    // One of these words after "reason=" in the log is enough, since which resource runs out first
    // may differ.
    std::vector<std::string> reasons;
};

const ShortageLimit DescriptorLimit{
    "descriptor shortage", "--nofile=128:128", "the server with 128 descriptors", {"descriptors"}};
// About 190 MB at the start, and a thread's stack and a little memory for each caller.
const ShortageLimit AddressSpaceLimit{"address-space limit",
                                      "--as=300000000",
                                      "the server with a 300 MB address space",
                                      {"threads", "memory", "tasks"}};

// A second server under a limit, and more callers at once than that lets it
// serve (each needs its socket and its BBS's pidfd, its thread's stack and
// some memory): every caller is served or hears BUSY, none is lost; the
// server recovers once they have gone and still closes cleanly with its
// settings saved.
void shortagePhase(const std::string& program, const std::string& bbs, int callers,
                   const ShortageLimit& shortage, ShortageFigures& figures) {
    // Remembered so that the log is printed at the end only for failures of this phase.
    const int failedBefore = failedChecks;
    // Callers read this global when they are constructed, so from here on they go to the new
    // server. No caller threads are running at this moment.
    serverPort = testing_support::freePort();
    // 1024 nodes are more than the 300 or 600 callers sent here, so a BUSY comes from the limit
    // and not from a lack of nodes.
    Server server(program, bbs, serverPort, 1024);
    const auto startedAt = std::filesystem::file_time_type::clock::now();
    // prlimit sets the limit on itself and then executes the program in its place. The pid thus
    // stays that of the server, and signals and the readings from /proc reach the right process.
    server.start({"/usr/bin/prlimit", shortage.limit, "--"});
    bool listening = false;
    // Up to 300 tries 50 ms apart, about 15 s. Each probe is a real connection that is dropped at
    // once.
    for (int i = 0; i < 300 && !listening; ++i) {
        Caller probe;
        listening = probe.connected();
        if (!listening) {
            std::this_thread::sleep_for(50ms);
        }
    }
    if (!listening) {
        fail(std::string(shortage.server) + " never listened");
        return;
    }
    {
        // A whole visit comes before the baseline is taken, so the idle figures are those of a
        // server that has already served somebody.
        std::mt19937 random(2);
        if (visitAs(Kind::Well, random).outcome != Outcome::Served) {
            fail(std::string(shortage.server) + " served no first caller");
        }
    }
    // Gives the threads and descriptors of the probe and the first caller time to go; counted into
    // the baseline, they would hide a leak of the same size.
    std::this_thread::sleep_for(500ms);
    const Sample idle = server.sample();
    const int idleFds = server.descriptors();

    // Refused and lost callers are kept here too, and none hangs up until all have called. The
    // pressure therefore doesn't ease while the openers work.
    std::vector<std::unique_ptr<Caller>> held(static_cast<std::size_t>(callers));
    std::vector<std::thread> openers;
    constexpr int Openers = 32;
    for (int o = 0; o < Openers; ++o) {
        openers.emplace_back([&, o] {
            for (int i = o; i < callers; i += Openers) {
                auto caller = std::make_unique<Caller>();
                // The order for the BBS typed ahead with the first line.
                Visit visit = greetAndMeetBbs(*caller, "\r\nhold\r\n");
                std::string text;
                // "ok" shows that the BBS really got the typed order. If the visit wasn't served,
                // readLine isn't called and text stays empty for the tests that follow.
                if (visit.outcome == Outcome::Served && caller->readLine(text) && text == "ok") {
                    ++figures.served;
                } else if (visit.outcome == Outcome::Refused ||
                           (visit.outcome == Outcome::Served && text == "BUSY")) {
                    // BUSY after the BBS's first words: its pidfd could not be had.
                    ++figures.refused;
                } else {
                    ++figures.lost;
                    fail(std::string(shortage.title) + ": " + visit.failure + " " + text);
                }
                held[static_cast<std::size_t>(i)] = std::move(caller);
            }
        });
    }
    for (auto& opener : openers) {
        opener.join();
    }
    const std::string log = server.standardError();
    // Reads the log afresh on every call, so it can be polled. The text must follow the reason
    // directly, and an empty text asks for the reason alone.
    const auto logSays = [&](const std::string& text) {
        const std::string now = server.standardError();
        return std::any_of(shortage.reasons.begin(), shortage.reasons.end(),
                           [&](const std::string& reason) {
                               return now.find("reason=" + reason + text) != std::string::npos;
                           });
    };
    const bool logged = logSays("");
    std::printf("%-22s %d callers at once, %s: served %ld, BUSY %ld, lost %ld; the log %s\n",
                shortage.title, callers, shortage.limit, figures.served.load(),
                figures.refused.load(), figures.lost.load(), logged ? "says why" : "SAYS NOTHING");
    // No refusal at all counts as a failure too: the limit would not have been reached and the
    // phase would have shown nothing.
    if (figures.served == 0 || figures.refused == 0 || !logged) {
        fail(std::string(shortage.title) +
             ": no caller served, none refused, or no reason in the log");
    }
    // Hangs up every caller. Without this their threads and sockets would keep the server above
    // its baseline until the time ran out.
    held.clear();
    backToBaseline(server, idle.threads, idleFds, "after the shortage");
    // Once the log has summed up the storm, whatever befalls the next caller
    // stands in a line of its own.
    for (int i = 0; i < 100 && !logSays(" from=127.0.0.1 more="); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    {
        std::mt19937 random(3);
        const Visit visit = visitAs(Kind::TypedAhead, random);
        if (visit.outcome != Outcome::Served) {
            fail(std::string(shortage.server) + " did not recover: " +
                 (visit.outcome == Outcome::Refused ? std::string("BUSY") : visit.failure));
        }
    }

    const auto closeStart = Clock::now();
    ::kill(server.pid(), SIGTERM);
    // The sampler's thread may be the one that collects this server. The status then waits in the
    // shared map until this call picks it up.
    while (!server.reap() && Clock::now() - closeStart < 15s) {
        std::this_thread::sleep_for(1ms);
    }
    const int status = server.status();
    const std::string saved = readFile(server.settingsPath());
    const bool exited = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The driver wrote the file before startedAt, so a later time means that the server wrote it.
    // The workingdir key is a second proof, since the driver left it out.
    const bool settingsSaved =
        std::filesystem::last_write_time(server.settingsPath()) >= startedAt &&
        saved.find("workingdir=") != std::string::npos;
    std::printf("                       recovered; close request: %s, settings %s\n",
                status < 0 ? "still running"
                : WIFSIGNALED(status)
                    ? strsignal(WTERMSIG(status))
                    : ("exit code " + std::to_string(WEXITSTATUS(status))).c_str(),
                settingsSaved ? "saved" : "NOT saved");
    if (!exited || !settingsSaved) {
        fail(std::string(shortage.server) + " did not close cleanly with its settings saved");
    }
    if (failedChecks > failedBefore) {
        // Its own account of the end, for the failure.
        const std::string log = server.standardError();
        std::size_t from = log.size();
        // Steps back over 12 line ends. An LF at the very end of the log is the first of them, and
        // a log with fewer is printed from its start.
        for (int lines = 0; lines < 12 && from > 0; ++lines) {
            from = log.rfind('\n', from - 1);
            from = from == std::string::npos ? 0 : from;
        }
        std::printf("its log ends:\n%s\n", log.substr(from).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: SoakDriver <server> <soak-bbs> [callers] [seconds] [maxconn] "
                     "[concurrency]\n");
        return 2;
    }
    const long callers = argc > 3 ? std::atol(argv[3]) : 20000;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 120;
    const int maxconn = argc > 5 ? std::atoi(argv[5]) : 200;
    const int concurrency = argc > 6 ? std::atoi(argv[6]) : 64;
    ::signal(SIGPIPE, SIG_IGN);
    // Orphaned grandchildren of the BBS come to us and are reaped by the sampler.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    serverPort = testing_support::freePort();
    // The BBS path goes into the settings and is used by a server with another working directory,
    // so a relative path must be made absolute first.
    Server server(argv[1], std::filesystem::absolute(argv[2]).string(), serverPort, maxconn);
    const auto startedAt = std::filesystem::file_time_type::clock::now();
    server.start();
    // Declared after the server so that it is destroyed first: its thread is joined while the
    // server object still exists.
    Sampler sampler(server);
    bool listening = false;
    for (int i = 0; i < 300 && !listening; ++i) {
        Caller probe;
        listening = probe.connected();
        if (!listening) {
            std::this_thread::sleep_for(50ms);
        }
    }
    if (!listening) {
        std::printf("FAIL: the server never listened\n");
        return 1;
    }
    Tally tally;
    {
        std::mt19937 random(1);
        tally.add(visitAs(Kind::Well, random), "warm-up");
    }
    std::this_thread::sleep_for(500ms);
    // Every later phase is measured against these figures, so they are taken while no caller is
    // online.
    const Sample idle = server.sample();
    const int idleFds = server.descriptors();
    std::printf("baseline               threads %d, descriptors %d, RSS %ld KiB\n", idle.threads,
                idleFds, idle.rssKiB);

    const auto mixStart = Clock::now();
    mixedPhase(callers, seconds, concurrency, tally);
    const double mixSeconds = std::chrono::duration<double>(Clock::now() - mixStart).count();
    // Includes the warm-up caller, as all four figures have been counting since then.
    const long mixed = tally.served + tally.refused + tally.faulted + tally.failed;
    std::printf(
        "mixed phase            %ld callers in %.1f s (%.0f/s): served %ld, faulted %ld, "
        "failed %ld\n",
        mixed, mixSeconds, mixed / mixSeconds, tally.served.load(), tally.faulted.load(),
        tally.failed.load());
    backToBaseline(server, idle.threads, idleFds, "after mixed phase");

    {
        // A tally of its own, so that the refusals printed below are those of the extra callers
        // alone.
        Tally busy;
        // Lives until the end of the block. The hang-up there has to come before the wait for the
        // baseline that follows.
        auto held = holdEveryNode(maxconn, "every node held", busy);
        constexpr int Extra = 20;
        for (int i = 0; i < Extra; ++i) {
            // Each extra caller is gone before the next one calls, while every node stays taken.
            Caller extra;
            const Visit visit = greetAndMeetBbs(extra, "\r\n");
            busy.add(visit, "busy");
            if (visit.outcome != Outcome::Refused) {
                fail("a caller beyond maxconn was not refused with BUSY");
            }
        }
        std::printf("busy phase             refused %ld of %d extra callers with BUSY\n",
                    busy.refused.load(), Extra);
        tally.served += busy.served;
        tally.refused += busy.refused;
        tally.failed += busy.failed;
    }
    backToBaseline(server, idle.threads, idleFds, "after busy phase");

    {
        Tally final;
        // Filling all nodes a second time shows that none was lost in the busy phase. A node that
        // was not given back would be missing from the set.
        auto held = holdEveryNode(maxconn, "final round", final);
        tally.served += final.served;
        tally.failed += final.failed;
    }
    backToBaseline(server, idle.threads, idleFds, "after final round");
    // Taken before the close request because /proc has nothing to tell about a process that has
    // ended.
    const Sample end = server.sample();

    // A close request with callers online, half of their BBS ignoring SIGTERM.
    Tally closing;
    std::vector<pid_t> bbsPids;
    const int online = std::min(64, maxconn);
    // Callers with an odd index ask for a BBS that ignores SIGTERM, so the server can't close by
    // asking politely alone. They stay online through the close, as their streams are read
    // afterwards.
    auto held = holdEveryNode(online, "online at close", closing, &bbsPids, true);
    tally.served += closing.served;
    tally.failed += closing.failed;
    const auto closeStart = Clock::now();
    ::kill(server.pid(), SIGTERM);
    // Polled every millisecond to make the printed closing time fine enough; after 15 s the server
    // counts as still running.
    while (!server.reap() && Clock::now() - closeStart < 15s) {
        std::this_thread::sleep_for(1ms);
    }
    const double closeSeconds = std::chrono::duration<double>(Clock::now() - closeStart).count();
    const int status = server.status();
    const bool clean = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf(
        "close request          exit in %.3f s with %d callers online: %s\n", closeSeconds, online,
        status < 0            ? "still running"
        : WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
                              : ("exit code " + std::to_string(WEXITSTATUS(status))).c_str());
    if (!clean) {
        fail("the server did not exit with code 0");
    }
    int ended = 0;
    for (auto& caller : held) {
        // A BBS that outlived the server would still hold its copy of the socket, so the stream
        // would not end and the read would time out.
        ended += caller->readToEnd() ? 1 : 0;
    }
    if (ended != online) {
        fail("only " + std::to_string(ended) + " of the online callers saw their end");
    }
    std::this_thread::sleep_for(200ms);
    // The server is gone, but this call still collects the BBSes that were orphaned by its end and
    // came to the driver.
    server.reap();
    int left = 0;
    for (pid_t bbs : bbsPids) {
        const std::string stat = readFile("/proc/" + std::to_string(bbs) + "/stat");
        const auto close = stat.rfind(')');
        // A process that has gone gives an empty text and counts as 0, and so does a zombie, which
        // no longer runs. Any other state counts as 1.
        left += close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    std::printf("BBS processes          %d of %zu left running after the close\n", left,
                bbsPids.size());
    if (left > 0) {
        fail("BBS processes outlived the server");
    }

    const std::string saved = readFile(server.settingsPath());
    // Port and maxconn are looked for as well, so a file that was rewritten with other values
    // doesn't pass.
    const bool settingsSaved =
        std::filesystem::last_write_time(server.settingsPath()) >= startedAt &&
        saved.find("workingdir=") != std::string::npos &&
        saved.find("port=" + std::to_string(serverPort)) != std::string::npos &&
        saved.find("maxconn=" + std::to_string(maxconn)) != std::string::npos;
    std::printf("settings file          %s\n", settingsSaved ? "saved" : "NOT saved");
    if (!settingsSaved) {
        fail("settings file not saved");
    }
    std::printf("oldest zombie          %.2f s\n", sampler.oldestZombieS());
    // A zombie of a few rounds is normal, since a server needs a moment to reap its BBS. More than
    // a second means that it was forgotten or left waiting.
    if (sampler.oldestZombieS() > 1.0) {
        fail("a zombie child older than 1 s");
    }
    std::printf("server                 peak threads %d, RSS peak %ld KiB, at the end %ld KiB\n",
                sampler.peakThreads(), end.peakRssKiB, end.rssKiB);

    // Runs after the first server has been closed. Its sampler still lives and goes on reaping for
    // these two.
    for (const ShortageLimit* limit : {&DescriptorLimit, &AddressSpaceLimit}) {
        // New for each limit, because shortagePhase demands that its figures show both served and
        // refused callers.
        ShortageFigures shortage;
        shortagePhase(argv[1], std::filesystem::absolute(argv[2]).string(),
                      limit == &AddressSpaceLimit ? 600 : 300, *limit, shortage);
        tally.served += shortage.served;
        tally.refused += shortage.refused;
        tally.failed += shortage.lost;
    }

    std::printf("callers                served %ld, refused %ld, faulted %ld, failed %ld\n",
                tally.served.load(), tally.refused.load(), tally.faulted.load(),
                tally.failed.load());
    std::printf("soak %s\n", failedChecks == 0 ? "passed" : "FAILED");
    // Decided by the failed checks and not by the tally, since many checks concern the server and
    // no single caller.
    return failedChecks == 0 ? 0 : 1;
}
