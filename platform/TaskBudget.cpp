#include "platform/TaskBudget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/AsciiText.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// However much a shortage asks for a new count, no two counts come closer.
constexpr std::chrono::milliseconds ShortestCountSpacing{100};

constexpr unsigned long long CapSysAdmin = 1ULL << 21;
constexpr unsigned long long CapSysResource = 1ULL << 24;

// A small file of /proc or /sys, read in one go; nothing when it cannot be.
std::optional<std::string> readSmallFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0 || text.size() > 64 * 1024) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<long long> parseNumber(std::string_view text) {
    text = trimBlanks(text);
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        if (value > (1LL << 50)) {
            return std::nullopt;
        }
    }
    return value;
}

// The text after "Key:" on its line of a /proc status file.
std::string_view fieldOf(std::string_view status, std::string_view key) {
    std::size_t at = 0;
    while (at < status.size()) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, end - at);
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == ':') {
            return line.substr(key.size() + 1);
        }
        at = end + 1;
    }
    return {};
}

struct ProcessStatus {
    long long realUid = -1;
    long long parent = -1;
    long long threads = 0;
};

std::optional<ProcessStatus> readStatus(const std::string& path) {
    const auto text = readSmallFile(path);
    if (!text) {
        return std::nullopt;
    }
    ProcessStatus status;
    status.realUid = parseNumber(fieldOf(*text, "Uid")).value_or(-1);
    status.parent = parseNumber(fieldOf(*text, "PPid")).value_or(-1);
    // A zombie has no threads left, yet it holds its task until it is reaped.
    status.threads = std::max(1LL, parseNumber(fieldOf(*text, "Threads")).value_or(1));
    return status;
}

// A limit file: a number, or "max" (or nothing readable) for none.
std::optional<long long> readLimit(const std::string& path) {
    const auto text = readSmallFile(path);
    return text ? parseNumber(*text) : std::nullopt;
}

}  // namespace

struct TaskBudget::State {
    // One level of a control group hierarchy with a pids controller.
    struct Level {
        std::string dir;
        std::optional<long long> max;  // as last read
        long long currentAtCount = 0;
    };

    // What a count of /proc found, besides what the fresh reads give.
    struct Count {
        bool taken = false;
        Clock::time_point at;
        long long selfThreads = 0;
        long long systemTasks = 0;
        long long userTasks = 0;
        long long children = 0;         // ours, of any user
        long long childrenOfUser = 0;   // ours, of our user
        long long reservedAtCount = 0;  // processes the tickets held then
    };

    explicit State(TaskBudgetOptions from) : options(std::move(from)) {}

    const TaskBudgetOptions options;
    mutable std::mutex lock;
    long long reserved = 0;  // processes held by granted tickets

    long long selfPid = -1;
    long long uid = -1;
    bool exemptFromUserLimit = false;
    std::optional<long long> systemMax;
    std::vector<Level> levels;
    Clock::time_point levelsReadAt;
    Count count;
    bool countDue = false;
    // The machine's total as last read, for the checks that are far from a limit.
    std::optional<long long> machineTotal;
    Clock::time_point machineTotalAt;

    std::string selfPath(const char* name) const {
        return options.procRoot + "/" + std::to_string(selfPid) + "/" + name;
    }

    void learnIdentity() {
        char link[64] = {};
        const std::string self = options.procRoot + "/self";
        const ssize_t length = ::readlink(self.c_str(), link, sizeof link - 1);
        selfPid = length > 0 ? parseNumber(std::string_view(link, static_cast<std::size_t>(length)))
                                   .value_or(::getpid())
                             : ::getpid();
        const auto status = readSmallFile(selfPath("status"));
        uid = status ? parseNumber(fieldOf(*status, "Uid")).value_or(::getuid()) : ::getuid();
        unsigned long long capabilities = 0;
        if (status) {
            std::string effective(fieldOf(*status, "CapEff"));
            capabilities = std::strtoull(effective.c_str(), nullptr, 16);
        }
        // The kernel spares root and holders of these capabilities, but only
        // those of the initial user namespace: a container's root is counted.
        const auto uidMap = readSmallFile(selfPath("uid_map"));
        std::string map = uidMap.value_or("0 0 4294967295");
        map.erase(std::remove_if(map.begin(), map.end(),
                                 [](char c) { return c == ' ' || c == '\t' || c == '\n'; }),
                  map.end());
        const bool initialNamespace = map == "004294967295";
        exemptFromUserLimit =
            initialNamespace && (uid == 0 || (capabilities & (CapSysAdmin | CapSysResource)) != 0);

        const auto threadsMax = readLimit(options.procRoot + "/sys/kernel/threads-max");
        const auto pidMax = readLimit(options.procRoot + "/sys/kernel/pid_max");
        if (threadsMax && pidMax) {
            systemMax = std::min(*threadsMax, *pidMax);
        } else if (threadsMax || pidMax) {
            systemMax = threadsMax ? threadsMax : pidMax;
        }
    }

    // Our control group and its ancestors, where a pids controller counts us:
    // the unified hierarchy, or version 1's pids hierarchy.
    void findControlGroups() {
        const auto membership = readSmallFile(selfPath("cgroup"));
        if (!membership) {
            return;
        }
        // Each as the root of its hierarchy and our path below it.
        std::vector<std::pair<std::string, std::string>> places;
        std::size_t at = 0;
        while (at < membership->size()) {
            const std::size_t end = std::min(membership->find('\n', at), membership->size());
            const std::string line = membership->substr(at, end - at);
            at = end + 1;
            const auto first = line.find(':');
            const auto second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos) {
                continue;
            }
            const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
            std::string path = line.substr(second + 1);
            while (!path.empty() && path.back() == '/') {
                path.pop_back();
            }
            if (controllers == ",," && line.compare(0, first, "0") == 0) {
                places.emplace_back(options.cgroupRoot, path);
                places.emplace_back(options.cgroupRoot + "/unified", path);  // a hybrid layout
            } else if (controllers.find(",pids,") != std::string::npos) {
                places.emplace_back(options.cgroupRoot + "/pids", path);
            }
        }
        for (const auto& [root, path] : places) {
            // Up to the root of that hierarchy, whose own limit (inside a
            // container) counts too.
            std::string dir = root + path;
            for (;;) {
                const bool known =
                    std::any_of(levels.begin(), levels.end(),
                                [&](const Level& level) { return level.dir == dir; });
                if (!known && ::access((dir + "/pids.max").c_str(), F_OK) == 0) {
                    levels.push_back(Level{dir, std::nullopt, 0});
                }
                if (dir.size() <= root.size()) {
                    break;
                }
                dir.resize(dir.rfind('/'));
            }
        }
    }

    void readLevelLimits(Clock::time_point now) {
        if (levelsReadAt != Clock::time_point{} && now - levelsReadAt < options.countInterval) {
            return;
        }
        levelsReadAt = now;
        for (Level& level : levels) {
            level.max = readLimit(level.dir + "/pids.max");
        }
    }

    std::optional<long long> userLimit() const {
        if (exemptFromUserLimit) {
            return std::nullopt;
        }
        if (options.userTaskLimit) {
            return *options.userTaskLimit;
        }
        rlimit limit{};
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return std::nullopt;
        }
        return static_cast<long long>(limit.rlim_cur);
    }

    // Every task of the machine: the fourth field of loadavg, "running/all".
    std::optional<long long> systemTasks() const {
        const auto text = readSmallFile(options.procRoot + "/loadavg");
        if (!text) {
            return std::nullopt;
        }
        const auto slash = text->find('/');
        return slash == std::string::npos ? std::nullopt
                                          : parseNumber(std::string_view(*text).substr(slash + 1));
    }

    long long selfThreads() const {
        const auto status = readStatus(selfPath("status"));
        return status ? status->threads : 1;
    }

    void takeCount(Clock::time_point now) {
        Count fresh;
        fresh.taken = true;
        fresh.at = now;
        fresh.reservedAtCount = reserved;
        fresh.selfThreads = selfThreads();
        fresh.systemTasks = systemTasks().value_or(0);
        if (DIR* dir = ::opendir(options.procRoot.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const char* name = entry->d_name;
                if (name[0] < '1' || name[0] > '9') {
                    continue;
                }
                const auto pid = parseNumber(name);
                if (!pid || *pid == selfPid) {
                    continue;
                }
                const auto status = readStatus(options.procRoot + "/" + name + "/status");
                if (!status) {
                    continue;  // gone meanwhile
                }
                const bool ours = status->parent == selfPid;
                const bool usersOwn = status->realUid == uid;
                fresh.children += ours ? 1 : 0;
                fresh.childrenOfUser += ours && usersOwn ? 1 : 0;
                fresh.userTasks += usersOwn ? status->threads : 0;
            }
            ::closedir(dir);
        }
        fresh.userTasks += fresh.selfThreads;
        for (Level& level : levels) {
            level.currentAtCount = readLimit(level.dir + "/pids.current").value_or(0);
        }
        count = fresh;
        countDue = false;
    }

    bool countIsStale(Clock::time_point now) const {
        if (!count.taken) {
            return true;
        }
        const auto age = now - count.at;
        return age >= options.countInterval || (countDue && age >= ShortestCountSpacing);
    }

    // What a count saw beyond our own threads and the children that tickets
    // account for: other processes, and our children's own threads and children.
    long long outside(long long countedTotal, long long ourChildren) const {
        const long long covered = std::min(ourChildren, count.reservedAtCount);
        return std::max(0LL, countedTotal - count.selfThreads - covered);
    }
};

namespace {

// One check of every limit, with the lock held: what it reads, it reads once.
struct Check {
    Check(TaskBudget::State& state, long long needed) : s(state), need(needed), now(Clock::now()) {}

    // Whether `need` more tasks fit below `max`. First against a fresh total
    // that counts our children twice (as tasks, and in the tickets): far from
    // the limit that is enough. Near it, our own part is counted exactly (our
    // threads now, the processes the tickets hold) and the rest comes from
    // the last count of /proc, taken again when it is stale.
    template <typename Outside>
    bool fits(long long max, std::optional<long long> freshTotal, const Outside& outside) {
        if (freshTotal && *freshTotal + s.reserved + need <= max) {
            return true;
        }
        if (s.countIsStale(now)) {
            s.takeCount(now);
        }
        if (ownThreads < 0) {
            ownThreads = s.selfThreads();
        }
        return ownThreads + s.reserved + outside() + need <= max;
    }

    std::optional<long long> machineTasks() {
        if (!machine) {
            machine = s.systemTasks();
            s.machineTotal = machine;
            s.machineTotalAt = now;
        }
        return machine;
    }

    // Whether a total read a moment ago leaves `need` far below max. A start
    // then reads nothing (a read of /proc/loadavg was a sixth of the accepting
    // thread's work per caller); near a limit every check reads afresh.
    bool farBelow(long long max) const {
        return s.machineTotal && now - s.machineTotalAt < RecentTotal &&
               *s.machineTotal + s.reserved + need + FarFromTheLimit <= max;
    }

    // What others may start within RecentTotal, many times over.
    static constexpr long long FarFromTheLimit = 1024;
    static constexpr std::chrono::milliseconds RecentTotal{50};

    TaskBudget::State& s;
    const long long need;
    const Clock::time_point now;
    long long ownThreads = -1;  // not read yet
    std::optional<long long> machine;
};

}  // namespace

TaskBudget::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), processes_(other.processes_), refusedBy_(other.refusedBy_) {
    other.processes_ = 0;
}

TaskBudget::Ticket& TaskBudget::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        processes_ = other.processes_;
        refusedBy_ = other.refusedBy_;
        other.processes_ = 0;
    }
    return *this;
}

void TaskBudget::Ticket::release() noexcept {
    if (state_) {
        std::lock_guard hold(state_->lock);
        state_->reserved -= processes_;
    }
    state_.reset();
    processes_ = 0;
}

TaskBudget::TaskBudget(TaskBudgetOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
    state_->learnIdentity();
    state_->findControlGroups();
}

TaskBudget::~TaskBudget() = default;

const std::shared_ptr<TaskBudget>& TaskBudget::forProcess() {
    static const auto& budget = *new std::shared_ptr<TaskBudget>(std::make_shared<TaskBudget>());
    return budget;
}

TaskBudget::Ticket TaskBudget::reserve(int threads, int processes) {
    State& s = *state_;
    std::lock_guard hold(s.lock);
    Check check(s, threads + processes + s.options.reserve);
    s.readLevelLimits(check.now);

    TaskLimit refused = TaskLimit::None;
    if (s.systemMax && !check.farBelow(*s.systemMax) &&
        !check.fits(*s.systemMax, check.machineTasks(),
                    [&] { return s.outside(s.count.systemTasks, s.count.children); })) {
        refused = TaskLimit::System;
    }
    // The machine's total bounds the user's.
    if (const auto userMax = s.userLimit();
        refused == TaskLimit::None && userMax && !check.farBelow(*userMax) &&
        !check.fits(*userMax, check.machineTasks(),
                    [&] { return s.outside(s.count.userTasks, s.count.childrenOfUser); })) {
        refused = TaskLimit::User;
    }
    for (const State::Level& level : s.levels) {
        if (refused == TaskLimit::None && level.max &&
            !check.fits(*level.max, readLimit(level.dir + "/pids.current"),
                        [&] { return s.outside(level.currentAtCount, s.count.children); })) {
            refused = TaskLimit::ControlGroup;
        }
    }

    Ticket ticket;
    if (refused != TaskLimit::None) {
        ticket.refusedBy_ = refused;
        return ticket;
    }
    s.reserved += processes;
    ticket.state_ = state_;
    ticket.processes_ = processes;
    return ticket;
}

void TaskBudget::noteShortage() noexcept {
    std::lock_guard hold(state_->lock);
    state_->countDue = true;
    state_->machineTotal.reset();  // the next check reads afresh
}

long TaskBudget::reservedProcesses() const {
    std::lock_guard hold(state_->lock);
    return static_cast<long>(state_->reserved);
}

}  // namespace platform
