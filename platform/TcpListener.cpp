#include "platform/TcpListener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <system_error>

#include "platform/ListenSocket.h"
#include "platform/SystemError.h"
#include "platform/TcpConnection.h"

namespace platform {

// Owned jointly by the listener and every connection thread, so that a thread
// that outlives a stop which ran out of time still finds its list and handler.
struct TcpListener::Shared {
    ExecuteHandler onExecute;
    std::vector<std::string> greetingLines;
    std::function<bool(TcpConnection&)> beforeGreeting;
    std::function<void(const SocketBinding&)> onGoneBeforeGreeting;
    std::mutex lock;
    std::list<TcpConnection*> live;  // the active connection list
};

namespace {

constexpr std::chrono::milliseconds LongestAcceptPause{64};

// A refusal must not stop the accepting thread: a check that fails refuses.
bool admitted(const std::function<bool(const SocketBinding&)>& admit,
              const SocketBinding& binding) noexcept {
    try {
        return admit(binding);
    } catch (...) {
        return false;
    }
}

// Nothing has been said, so nothing is lost by a reset; and it leaves no
// TIME_WAIT behind for a caller that is refused again and again.
void closeUnanswered(UniqueFd socket) noexcept {
    const linger abortive{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// The peer as accept names it: still there for a caller that has already
// reset, whom getpeername no longer names.
struct Accepted {
    int fd = -1;
    sockaddr_storage peer{};
};

Accepted acceptCaller(int listenFd) {
    Accepted accepted;
    socklen_t peerLength = sizeof accepted.peer;
    accepted.fd = retryOnEintr([&] {
        return ::accept4(listenFd, reinterpret_cast<sockaddr*>(&accepted.peer), &peerLength,
                         SOCK_CLOEXEC);
    });
    return accepted;
}

// accept takes its number when it begins to wait, so one that began while
// descriptors were short brings the highest there is; starting a BBS needs a
// descriptor above its caller's. The lowest free number serves as well.
UniqueFd lowestNumbered(UniqueFd socket) {
    UniqueFd lower(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (lower.valid() && lower.get() < socket.get()) {
        return lower;  // the higher closes here
    }
    return socket;
}

bool isResetByPeer(const std::system_error& error) {
    return error.code().category() == std::system_category() &&
           (error.code().value() == ECONNRESET || error.code().value() == ECONNABORTED);
}

bool isDescriptorShortage(int error) {
    return error == EMFILE || error == ENFILE;
}

// What the system lacked, as against a caller that went while queued or a
// network error that accept passes on, which are retried without a word.
bool isResourceShortage(int error) {
    return isDescriptorShortage(error) || error == ENOBUFS || error == ENOMEM;
}

UniqueFd openSpare() {
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// One caller's thread: it owns the connection and removes itself from the
// active list before the connection is released.
class ConnectionThread {
public:
    ConnectionThread(std::shared_ptr<TcpListener::Shared> shared, UniqueFd socket,
                     SocketBinding binding, TaskBudget::Ticket tasks)
        : shared_(std::move(shared)),
          tasks_(std::move(tasks)),
          connection_(std::move(socket), std::move(binding)) {}

    void enterList() {
        std::lock_guard lock(shared_->lock);
        place_ = shared_->live.insert(shared_->live.end(), &connection_);
    }

    void leaveList() {
        std::lock_guard lock(shared_->lock);
        shared_->live.erase(place_);
    }

    // For a caller refused on the accepting thread, which never waits: the
    // connection then closes at once, as any refusal's, without the
    // lingering close that a served caller gets.
    void closeWithoutLinger() noexcept { connection_.shutdownStream(); }

    static void* run(void* argument) {
        std::unique_ptr<ConnectionThread> self(static_cast<ConnectionThread*>(argument));
        self->serve();
        self->leaveList();
        return nullptr;  // self goes now, closing the socket if it is still open
    }

private:
    // Whether the hook before the greeting lets the caller on.
    bool passesBeforeGreeting() noexcept {
        if (!shared_->beforeGreeting) {
            return true;
        }
        try {
            return shared_->beforeGreeting(connection_);
        } catch (...) {
            return false;
        }
    }

    void serve() noexcept {
        if (!passesBeforeGreeting()) {
            connection_.disconnect();
            return;
        }
        try {
            for (const std::string& line : shared_->greetingLines) {
                connection_.writeLine(line);
            }
        } catch (...) {
            // The caller went before its greeting: it never reaches the handler.
            connection_.disconnect();
            if (shared_->onGoneBeforeGreeting) {
                try {
                    shared_->onGoneBeforeGreeting(connection_.binding());
                } catch (...) {
                }
            }
            return;
        }
        while (connection_.connected()) {
            try {
                shared_->onExecute(connection_);
            } catch (const std::system_error& error) {
                if (isResetByPeer(error)) {
                    connection_.disconnect();
                    return;
                }
                // Other socket errors are dropped; whether the connection is
                // still open decides, as after a normal return.
            } catch (const ConnectionClosed&) {
            } catch (...) {
                connection_.disconnect();
                return;
            }
        }
    }

    std::shared_ptr<TcpListener::Shared> shared_;
    TaskBudget::Ticket tasks_;  // the caller's room under the task limits, while it lasts
    TcpConnection connection_;
    std::list<TcpConnection*>::iterator place_;
};

}  // namespace

TcpListener::TcpListener(TcpListenerOptions options, ExecuteHandler onExecute)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    shared_->onExecute = std::move(onExecute);
    shared_->greetingLines = options_.greetingLines;
    shared_->beforeGreeting = options_.beforeGreeting;
    shared_->onGoneBeforeGreeting = options_.onGoneBeforeGreeting;
    for (const std::string& line : options_.greetingLines) {
        refusalBytes_ += line + "\r\n";
    }
    if (!options_.refusalLine.empty()) {
        refusalBytes_ += options_.refusalLine + "\r\n";
    }
    if (!options_.refusalAnswer.empty()) {
        refusalBytes_ = options_.refusalAnswer;
    }
}

TcpListener::~TcpListener() {
    try {
        stop();
    } catch (...) {
    }
}

void TcpListener::activate() {
    std::lock_guard control(controlMutex_);
    if (active_) {
        return;
    }
    const std::vector<IpAddress> addresses =
        options_.addresses.empty() ? std::vector<IpAddress>{AnyIpv4Address} : options_.addresses;
    const ListenSocketOptions socketOptions{.backlog = options_.backlog,
                                            .freeBind = options_.freeBind};
    std::vector<UniqueFd> sockets;
    std::uint16_t port = options_.port;
    for (const IpAddress& address : addresses) {
        sockets.push_back(openListenSocket(address, port, socketOptions));
        // The system's choice for the first address is every address's port.
        if (port == 0 && (port = boundPort(sockets.back().get())) == 0) {
            throwSystemError("getsockname");
        }
    }
    {
        std::lock_guard pace(paceMutex_);
        stopping_ = false;
    }
    if (!refillSpares()) {
        const int error = errno;
        for (UniqueFd& spare : spares_) {
            spare.reset();
        }
        throwSystemError("open", error);
    }
    std::vector<int> listenFds;
    for (const UniqueFd& socket : sockets) {
        listenFds.push_back(socket.get());
    }
    acceptThread_ = std::thread(&TcpListener::acceptLoop, this, std::move(listenFds));
    listenSockets_ = std::move(sockets);
    localPort_ = port;
    active_ = true;
}

bool TcpListener::stop() {
    std::lock_guard control(controlMutex_);
    if (!active_) {
        std::lock_guard lock(shared_->lock);
        return shared_->live.empty();
    }
    {
        std::lock_guard pace(paceMutex_);
        stopping_ = true;
    }
    paceWake_.notify_all();
    // Closing a listening socket does not wake a poll on it on Linux; a
    // shutdown does.
    for (const UniqueFd& socket : listenSockets_) {
        ::shutdown(socket.get(), SHUT_RDWR);
    }
    acceptThread_.join();
    listenSockets_.clear();
    for (UniqueFd& spare : spares_) {
        spare.reset();
    }
    localPort_ = 0;

    // Only the stream ends here: each thread closes its own descriptor, so its
    // number cannot be reused while a handler still holds it.
    {
        std::lock_guard lock(shared_->lock);
        for (TcpConnection* connection : shared_->live) {
            connection->shutdownStream();
        }
    }

    const auto checks = std::max<std::chrono::milliseconds::rep>(
        1, options_.terminateWait.count() /
               std::max<std::chrono::milliseconds::rep>(1, options_.checkInterval.count()));
    bool ended = false;
    for (auto check = 0; check < checks && !ended; ++check) {
        std::this_thread::sleep_for(options_.checkInterval);
        std::lock_guard lock(shared_->lock);
        ended = shared_->live.empty();
    }
    active_ = false;
    return ended;
}

bool TcpListener::active() const {
    return active_;
}

std::uint16_t TcpListener::localPort() const {
    return localPort_;
}

std::size_t TcpListener::activeConnections() const {
    std::lock_guard lock(shared_->lock);
    return shared_->live.size();
}

// The listening sockets are non-blocking: the poll says which has a caller,
// and an accept that finds none (the caller reset while queued) returns at once.
void TcpListener::acceptLoop(std::vector<int> listenFds) {
    std::vector<pollfd> waiting;
    for (const int fd : listenFds) {
        waiting.push_back({fd, POLLIN, 0});
    }
    int consecutiveFailures = 0;
    for (;;) {
        if (::poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) {
            paceAfterFailure(++consecutiveFailures);
        }
        if (stopping()) {
            return;
        }
        for (const pollfd& entry : waiting) {
            if (entry.revents != 0) {
                acceptFrom(entry.fd, consecutiveFailures);
            }
        }
    }
}

void TcpListener::acceptFrom(int listenFd, int& consecutiveFailures) {
    const Accepted accepted = acceptCaller(listenFd);
    const int error = accepted.fd < 0 ? errno : 0;
    if (stopping()) {
        UniqueFd late(accepted.fd);  // accepted in the same moment as the stop
        return;
    }
    if (accepted.fd >= 0) {
        refillSpares();  // given up to an earlier shortage
        startConnection(UniqueFd(accepted.fd), accepted.peer);
        consecutiveFailures = 0;
        return;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return;
    }
    if (isResourceShortage(error) && options_.onAcceptFailed) {
        options_.onAcceptFailed(error);
    }
    if (isDescriptorShortage(error) && acceptOnSpare(listenFd)) {
        consecutiveFailures = 0;
        return;
    }
    paceAfterFailure(++consecutiveFailures);
}

bool TcpListener::stopping() {
    std::lock_guard pace(paceMutex_);
    return stopping_;
}

// Out of descriptors: the spare makes room for one caller, who is told BUSY
// (unless descriptors have come free meanwhile: then it is served). The accept
// returns EMFILE before it waits for a caller, so without the spare this loop
// would go round with callers waiting unserved in the queue; with it, it waits
// in accept like any other time.
bool TcpListener::refillSpares() {
    bool all = true;
    for (UniqueFd& spare : spares_) {
        if (!spare.valid()) {
            spare = openSpare();
        }
        all = all && spare.valid();
    }
    return all;
}

bool TcpListener::acceptOnSpare(int listenFd) {
    refillSpares();  // lost to other threads at earlier shortages
    // The last one held, the highest number: the caller's socket then moves down.
    const auto held = std::find_if(spares_.rbegin(), spares_.rend(),
                                   [](const UniqueFd& spare) { return spare.valid(); });
    if (held == spares_.rend()) {
        return false;
    }
    held->reset();
    const Accepted accepted = acceptCaller(listenFd);
    UniqueFd socket(accepted.fd);
    const bool room = refillSpares();
    if (!socket.valid() || stopping()) {
        return false;
    }
    if (room) {
        startConnection(std::move(socket), accepted.peer);
        return true;
    }
    const SocketBinding binding = SocketBinding::fromAcceptedSocket(socket.get(), accepted.peer);
    if (options_.admit && !admitted(options_.admit, binding)) {
        closeUnanswered(std::move(socket));
    } else {
        refuse(socket.get(), binding, "descriptors");
    }
    socket.reset();
    refillSpares();
    return true;
}

void TcpListener::startConnection(UniqueFd accepted, const sockaddr_storage& peer) {
    UniqueFd socket = lowestNumbered(std::move(accepted));
    SocketBinding binding = SocketBinding::fromAcceptedSocket(socket.get(), peer);
    if (options_.admit && !admitted(options_.admit, binding)) {
        closeUnanswered(std::move(socket));
        return;
    }
    TaskBudget::Ticket tasks;
    if (options_.taskBudget) {
        tasks = options_.taskBudget->reserve(1, options_.processesPerCaller);
        if (!tasks.granted()) {
            refuse(socket.get(), binding, "tasks");
            return;
        }
    }
    std::unique_ptr<ConnectionThread> thread;
    try {
        thread = std::make_unique<ConnectionThread>(shared_, std::move(socket), binding,
                                                    std::move(tasks));
        thread->enterList();
    } catch (...) {
        // Out of memory: BUSY, as for any shortage, while the socket is still
        // open (in socket or in thread); it closes with them.
        try {
            refuse(binding.handle, binding, "memory");
        } catch (...) {
        }
        if (thread) {
            thread->closeWithoutLinger();
        }
        return;
    }

    pthread_attr_t attributes;
    int result = ::pthread_attr_init(&attributes);
    if (result == 0) {
        // Many callers mean many threads; the default 8 MiB each would be address space wasted.
        ::pthread_attr_setstacksize(&attributes, options_.threadStackSize);
        ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t id;
        result = ::pthread_create(&id, &attributes, &ConnectionThread::run, thread.get());
        ::pthread_attr_destroy(&attributes);
    }
    if (result != 0) {
        thread->leaveList();
        if (options_.taskBudget) {
            options_.taskBudget->noteShortage();
        }
        refuse(binding.handle, binding, "threads");
        thread->closeWithoutLinger();
        return;  // its socket closes with thread
    }
    static_cast<void>(thread.release());  // the new thread owns itself now
}

// The one write of the accepting thread, which otherwise never writes: the
// greeting and the refusal in a single send that never waits, so that a
// caller who does not read cannot hold up the accepts. A fresh socket's buffer
// always has room for them; what does not fit is dropped.
void TcpListener::refuse(int fd, const SocketBinding& binding, const char* reason) const {
    if (!refusalBytes_.empty()) {
        static_cast<void>(
            ::send(fd, refusalBytes_.data(), refusalBytes_.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    ::shutdown(fd, SHUT_WR);
    if (options_.onTurnedAway) {
        options_.onTurnedAway(binding, reason);
    }
}

void TcpListener::paceAfterFailure(int consecutiveFailures) {
    // A lone failure (a caller that reset while queued) retries at once; a run
    // of them (out of descriptors) backs off, so that it cannot spin a core.
    if (consecutiveFailures < 2) {
        return;
    }
    const auto pause = std::min(
        LongestAcceptPause, std::chrono::milliseconds(1 << std::min(consecutiveFailures - 2, 6)));
    std::unique_lock pace(paceMutex_);
    paceWake_.wait_for(pace, pause, [this] { return stopping_; });
}

}  // namespace platform
