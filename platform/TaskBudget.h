#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The limits on tasks (threads and processes) that can stop this process from
// starting a thread or a child.
enum class TaskLimit {
    None,
    User,          // RLIMIT_NPROC: every task of the user, whoever started it
    ControlGroup,  // pids.max of our control group or an ancestor (a service's TasksMax)
    System,        // kernel.threads-max and kernel.pid_max
};

struct TaskBudgetOptions {
    std::string procRoot = "/proc";
    std::string cgroupRoot = "/sys/fs/cgroup";
    // Tasks always left free below every limit: for the threads that the
    // process itself or a library may still start, and for what other
    // processes start between two counts.
    long reserve = 16;
    // How old a count of the machine's processes may be when a check needs one.
    std::chrono::milliseconds countInterval{1000};
    // The user's task limit; unset, this process's RLIMIT_NPROC at each check.
    std::optional<long> userTaskLimit;
};

// Keeps this process below its task limits by a reserve, so that it never
// runs itself out of threads: each caller is counted before it is let in, as
// its thread plus the processes it will start.
//
// What is ours is counted exactly: our own threads (from /proc at each check)
// and the processes that tickets hold (a caller's BBS is counted from its
// admission on, before it exists). What is not ours (the user's other
// processes, the rest of a control group, our children's own threads and
// children) cannot be counted cheaply: it is taken from a count of /proc at
// most once per countInterval, and only when a limit is near. The machine's
// total is read at each check, unless one read within the last 50 ms leaves it
// more than 1,024 tasks below the limit. A shortage that happens anyway
// (EAGAIN from pthread_create or a spawn) asks for a new count.
class TaskBudget {
public:
    struct State;

    // Room held for one caller's processes until the ticket goes.
    class Ticket {
    public:
        Ticket() noexcept = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }

        bool granted() const noexcept { return state_ != nullptr; }
        // The limit that had no room, for a refused ticket.
        TaskLimit refusedBy() const noexcept { return refusedBy_; }
        void release() noexcept;

    private:
        friend class TaskBudget;
        std::shared_ptr<State> state_;
        long processes_ = 0;
        TaskLimit refusedBy_ = TaskLimit::None;
    };

    explicit TaskBudget(TaskBudgetOptions options = {});
    ~TaskBudget();
    TaskBudget(const TaskBudget&) = delete;
    TaskBudget& operator=(const TaskBudget&) = delete;

    // The budget of this process, never destroyed: tickets of threads that
    // outlive a stop may still be released while the process exits.
    static const std::shared_ptr<TaskBudget>& forProcess();

    // Room for `threads` more threads of ours and `processes` more children,
    // beyond the reserve, under every limit that applies. A granted ticket
    // counts its processes until it goes; its threads are seen in /proc once
    // they run.
    Ticket reserve(int threads, int processes);

    // A thread or a process could not be started: the next check that needs
    // a count takes a new one rather than trust the last.
    void noteShortage() noexcept;

    // Processes that granted tickets hold now.
    long reservedProcesses() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
