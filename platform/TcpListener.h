#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/IpNetwork.h"
#include "platform/TaskBudget.h"
#include "platform/UniqueFd.h"

namespace platform {

class TcpConnection;
struct SocketBinding;

// The system's largest accept queue. A small queue loses bursts of callers
// silently on Linux: SYN cookies complete their handshake, so their connect
// succeeds, yet they are never accepted.
inline constexpr int MaxListenBacklog = SOMAXCONN;

struct TcpListenerOptions {
    std::uint16_t port = 23;  // 0 lets the system choose (see TcpListener::localPort)
    // Each address on a socket of its own (an IPv6 one IPv6 only); empty:
    // every IPv4 address.
    std::vector<IpAddress> addresses;
    // Binds an address that is not on any interface yet (IP_FREEBIND).
    bool freeBind = false;
    int backlog = MaxListenBacklog;
    // Written one write per line, each line followed by CR LF, before the
    // handler runs; nothing is read.
    std::vector<std::string> greetingLines;
    std::chrono::milliseconds terminateWait{5000};
    std::chrono::milliseconds checkInterval{250};
    std::size_t threadStackSize = 256 * 1024;
    // Said after the greeting to a caller that cannot be served for want of a
    // thread, a descriptor or room under the task limits, before it is let
    // go; empty: it is let go after the greeting alone.
    std::string refusalLine;
    // For a port that speaks another protocol: the whole answer of such a
    // refusal instead of the greeting and the refusal line (the web port's
    // 503).
    std::string refusalAnswer;
    // Counts each caller against the task limits, as its thread and the
    // processes it will start, before its thread starts; a caller without
    // room is refused. Null: no budget is kept.
    std::shared_ptr<TaskBudget> taskBudget;
    int processesPerCaller = 1;
    // Runs first on the connection's thread, before the greeting (a relay's
    // header is read here). False: the caller is not served, and its
    // connection is closed if the hook has not closed it. Unset: nothing runs.
    std::function<bool(TcpConnection&)> beforeGreeting;
    // Called on the connection's thread when the caller has gone before its
    // greeting was written (the execute handler then never runs for it).
    std::function<void(const SocketBinding&)> onGoneBeforeGreeting;
    // Asked on the accepting thread for every caller before its connection
    // thread starts. False closes the connection at once, unanswered and with
    // a reset; unset admits everyone.
    std::function<bool(const SocketBinding&)> admit;
    // Reports, on the accepting thread, a caller turned away for want of a
    // thread, a descriptor or room under the task limits ("threads",
    // "descriptors", "tasks"), and an accept that failed for want of
    // resources (its errno). They must not block; unset: nothing is said.
    std::function<void(const SocketBinding&, const char* shortage)> onTurnedAway;
    std::function<void(int error)> onAcceptFailed;
};

// Listens on port at each of its addresses (0.0.0.0 unless told). One
// accepting thread accepts every caller and starts a new thread for it, which writes the greeting
// and then runs the execute handler while the connection is open. The handler is expected to
// disconnect before it returns. A caller that cannot have a thread (none can be started, no room
// under the task limits, no descriptor for its socket) gets the greeting and the refusal line from
// the accepting thread itself, in one write that never waits, and is let go; each such refusal is
// reported through onTurnedAway with what was short.
class TcpListener {
public:
    using ExecuteHandler = std::function<void(TcpConnection&)>;

    TcpListener(TcpListenerOptions options, ExecuteHandler onExecute);
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    // Stops, and ignores a timeout: threads still running end with the process.
    ~TcpListener();

    // Returns once the port listens on every address and the accepting thread
    // runs. All or none: throws ListenError (a std::system_error naming the
    // address) for the first address that cannot be opened, and then holds
    // none. Does nothing while already active.
    void activate();

    // Ends the accepting thread (the port is free on return), ends the stream
    // of every live connection, then checks the connection threads every
    // checkInterval until none is left or terminateWait has passed. Returns
    // false on that timeout. Does nothing and returns whether no thread is
    // left when not active.
    bool stop();

    bool active() const;
    // The port that listens, also when the options asked for port 0; 0 while inactive.
    std::uint16_t localPort() const;
    // Connection threads that have been started and have not yet ended.
    std::size_t activeConnections() const;

    struct Shared;  // what connection threads share with the listener

private:
    void acceptLoop(std::vector<int> listenFds);
    void acceptFrom(int listenFd, int& consecutiveFailures);
    void startConnection(UniqueFd socket, const sockaddr_storage& peer);
    bool acceptOnSpare(int listenFd);
    bool stopping();
    void refuse(int fd, const SocketBinding& binding, const char* reason) const;
    void paceAfterFailure(int consecutiveFailures);

    const TcpListenerOptions options_;
    std::string refusalBytes_;  // the greeting and the refusal line, as sent
    std::shared_ptr<Shared> shared_;
    std::mutex controlMutex_;  // serialises activate() and stop()
    std::vector<UniqueFd> listenSockets_;
    std::atomic<bool> active_{false};
    std::atomic<std::uint16_t> localPort_{0};
    // Held open so that, out of descriptors, one can be freed for a caller
    // who is then told BUSY; only the accepting thread touches them. Two,
    // since another thread may take a freed number in the moment before the
    // accept does, and keep it for as long as its BBS runs.
    std::array<UniqueFd, 2> spares_;
    // Opens the spares that are missing; true when every one is held.
    bool refillSpares();
    std::mutex paceMutex_;
    std::condition_variable paceWake_;
    bool stopping_ = false;  // guarded by paceMutex_
    std::thread acceptThread_;
};

}  // namespace platform
