#include "platform/TaskBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Callers.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using platform::TaskBudget;
using platform::TaskBudgetOptions;
using platform::TaskLimit;
namespace fs = std::filesystem;

namespace {

constexpr int SelfPid = 4242;

// A /proc and a /sys/fs/cgroup of real files, with this process (SelfPid) in
// it, kept consistent as callers come: each started caller thread adds a task
// to our process, to the machine and to every control group level.
class FakeMachine {
public:
    struct Process {
        long uid;
        long parent;
        long threads;
    };

    FakeMachine() {
        fs::create_directories(proc());
        fs::create_directories(cgroups());
        fs::create_directory_symlink(std::to_string(SelfPid), proc() / "self");
    }

    fs::path proc() const { return dir_.path() / "proc"; }
    fs::path cgroups() const { return dir_.path() / "cgroup"; }

    TaskBudgetOptions options(std::optional<long> userLimit) const {
        TaskBudgetOptions options;
        options.procRoot = proc().string();
        options.cgroupRoot = cgroups().string();
        options.reserve = 4;
        options.countInterval = 1h;
        options.userTaskLimit = userLimit;
        return options;
    }

    void setSelf(long uid, long threads, const std::string& capabilities = "0000000000000000") {
        selfUid_ = uid;
        selfThreads_ = threads;
        capabilities_ = capabilities;
        writeSelf();
    }
    void setUidMap(const std::string& map) {
        testing_support::WriteBytes((proc() / std::to_string(SelfPid) / "uid_map").string(), map);
    }
    void addProcess(int pid, const Process& process) {
        processes_[pid] = process;
        writeStatus(pid, process, "0000000000000000");
        writeLoadavg();
    }
    // Tasks of the machine that /proc does not show (another pid namespace).
    void setHiddenTasks(long tasks) {
        hidden_ = tasks;
        writeLoadavg();
    }
    void setKernelLimits(long threadsMax, long pidMax) {
        fs::create_directories(proc() / "sys/kernel");
        testing_support::WriteBytes((proc() / "sys/kernel/threads-max").string(),
                                    std::to_string(threadsMax) + "\n");
        testing_support::WriteBytes((proc() / "sys/kernel/pid_max").string(),
                                    std::to_string(pidMax) + "\n");
    }
    void setMembership(const std::string& lines) {
        testing_support::WriteBytes((proc() / std::to_string(SelfPid) / "cgroup").string(), lines);
    }
    // A level below the cgroup root with its limit ("max" or a number) and the
    // tasks in it that are not ours.
    void setLevel(const std::string& relative, const std::string& max, long othersInIt) {
        const fs::path dir = cgroups() / relative;
        fs::create_directories(dir);
        testing_support::WriteBytes((dir / "pids.max").string(), max + "\n");
        levels_[dir] = othersInIt;
        writeLevels();
    }

    // One more caller's thread in our process.
    void startThread() {
        ++selfThreads_;
        writeSelf();
    }
    void endThread() {
        --selfThreads_;
        writeSelf();
    }
    // A caller's BBS appears as our child.
    void startChild(int pid) { addProcess(pid, Process{selfUid_, SelfPid, 1}); }

private:
    long ourTasks() const {
        long tasks = selfThreads_;
        for (const auto& [pid, process] : processes_) {
            tasks += process.parent == SelfPid ? process.threads : 0;
        }
        return tasks;
    }
    void writeStatus(int pid, const Process& process, const std::string& capabilities) const {
        const fs::path dir = proc() / std::to_string(pid);
        fs::create_directories(dir);
        const std::string uid = std::to_string(process.uid);
        testing_support::WriteBytes(
            (dir / "status").string(),
            "Name:\tsomething\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + std::to_string(pid) +
                "\nPPid:\t" + std::to_string(process.parent) + "\nUid:\t" + uid + "\t" + uid +
                "\t" + uid + "\t" + uid + "\nThreads:\t" + std::to_string(process.threads) +
                "\nCapEff:\t" + capabilities + "\n");
    }
    void writeSelf() {
        writeStatus(SelfPid, Process{selfUid_, 1, selfThreads_}, capabilities_);
        writeLoadavg();
        writeLevels();
    }
    void writeLoadavg() const {
        long total = hidden_;
        for (const auto& [pid, process] : processes_) {
            total += process.threads;
        }
        total += selfThreads_;
        testing_support::WriteBytes((proc() / "loadavg").string(),
                                    "0.10 0.20 0.30 2/" + std::to_string(total) + " 99999\n");
    }
    void writeLevels() const {
        for (const auto& [dir, others] : levels_) {
            testing_support::WriteBytes((dir / "pids.current").string(),
                                        std::to_string(others + ourTasks()) + "\n");
        }
    }

    testing_support::TemporaryDirectory dir_{"vorntelsrv-taskbudget"};
    long selfUid_ = 1000;
    long selfThreads_ = 1;
    std::string capabilities_;
    long hidden_ = 0;
    std::map<int, Process> processes_;
    std::map<fs::path, long> levels_;
};

// Lets callers in (thread and BBS each) until the budget says no, starting
// each admitted caller's thread; their BBS never starts. At most `most`.
struct Admitted {
    std::vector<TaskBudget::Ticket> tickets;
    TaskLimit refusedBy = TaskLimit::None;
};

Admitted admitCallers(TaskBudget& budget, FakeMachine& machine, int most = 200) {
    Admitted admitted;
    for (int i = 0; i < most; ++i) {
        TaskBudget::Ticket ticket = budget.reserve(1, 1);
        if (!ticket.granted()) {
            admitted.refusedBy = ticket.refusedBy();
            break;
        }
        machine.startThread();
        admitted.tickets.push_back(std::move(ticket));
    }
    return admitted;
}

struct LimitCase {
    const char* name;
    // Builds the machine; returns the user task limit to use.
    std::optional<long> (*build)(FakeMachine&);
    std::size_t admitted;
    TaskLimit refusedBy;
};

void PrintTo(const LimitCase& limit, std::ostream* out) {
    *out << limit.name;
}

// Our process has 4 threads; the reserve is 4; a caller needs 2 tasks. With
// k callers in, the next one fits while 4 + k (threads) + k (their BBS, not
// yet started) + the tasks not ours + 2 + 4 <= limit.
const LimitCase LimitCases[] = {
    // User limit 40, 10 other tasks of the user, root's tasks not counted:
    // 2k + 20 <= 40, so k = 0..10.
    {"UserLimitCountsTheUsersOtherProcesses",
     [](FakeMachine& m) -> std::optional<long> {
         m.setSelf(1000, 4);
         m.addProcess(300, {1000, 1, 10});
         m.addProcess(400, {0, 1, 50});
         return 40;
     },
     11, TaskLimit::User},
    {"RootIsNotCountedAgainstTheUserLimit",
     [](FakeMachine& m) -> std::optional<long> {
         m.setSelf(0, 4);
         m.addProcess(300, {0, 1, 10});
         return 40;
     },
     200, TaskLimit::None},
    {"ACapabilityToExceedItIsNotCountedEither",
     [](FakeMachine& m) -> std::optional<long> {
         m.setSelf(1000, 4, "0000000001000000");
         m.addProcess(300, {1000, 1, 10});
         return 40;
     },
     200, TaskLimit::None},
    {"AContainersRootIsCounted",
     [](FakeMachine& m) -> std::optional<long> {
         m.setSelf(0, 4, "000001ffffffffff");
         m.setUidMap("         0     100000      65536\n");
         m.addProcess(300, {0, 1, 10});
         return 40;
     },
     11, TaskLimit::User},
    // pids.max 30 with 4 others in the group: 2k + 14 <= 30, k = 0..8.
    {"ControlGroupLimit",
     [](FakeMachine& m) -> std::optional<long> {
         m.setSelf(0, 4);
         m.setMembership("0::/system.slice/vorn.service\n");
         m.setLevel("system.slice/vorn.service", "30", 4);
         m.setLevel("system.slice", "max", 100);
         return std::nullopt;
     },
     9, TaskLimit::ControlGroup},
    // The leaf allows 1000; its parent 24 with 8 others: 2k + 18 <= 24.
    {"AnAncestorsTighterLimitCounts",
     [](FakeMachine& m) -> std::optional<long> {
         m.setSelf(0, 4);
         m.setMembership("0::/user.slice/user-1000.slice/session-2.scope\n");
         m.setLevel("user.slice/user-1000.slice/session-2.scope", "1000", 0);
         m.setLevel("user.slice/user-1000.slice", "24", 8);
         return std::nullopt;
     },
     4, TaskLimit::ControlGroup},
    {"VersionOnePidsHierarchy",
     [](FakeMachine& m) -> std::optional<long> {
         m.setSelf(0, 4);
         m.setMembership("12:memory:/x\n8:pids:/machine/vorn\n0::/\n");
         m.setLevel("pids/machine/vorn", "30", 4);
         return std::nullopt;
     },
     9, TaskLimit::ControlGroup},
    // The smaller of threads-max and pid_max, 60, with 26 tasks elsewhere on
    // the machine (hidden from this /proc): 2k + 36 <= 60.
    {"SystemLimit",
     [](FakeMachine& m) -> std::optional<long> {
         m.setSelf(0, 4);
         m.setHiddenTasks(26);
         m.setKernelLimits(60, 1000);
         return std::nullopt;
     },
     13, TaskLimit::System},
    {"NothingReadableLimitsNothing",
     [](FakeMachine&) -> std::optional<long> { return std::nullopt; }, 200, TaskLimit::None},
};

class TaskLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(TaskLimits, AdmitCallersUntilTheReserveIsReached) {
    FakeMachine machine;
    const std::optional<long> userLimit = GetParam().build(machine);
    TaskBudget budget(machine.options(userLimit));
    const Admitted admitted = admitCallers(budget, machine);
    EXPECT_EQ(admitted.tickets.size(), GetParam().admitted);
    EXPECT_EQ(admitted.refusedBy, GetParam().refusedBy);
}

INSTANTIATE_TEST_SUITE_P(Limits, TaskLimits, testing::ValuesIn(LimitCases),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.name);
                         });

// A caller's BBS is counted from its admission: once the BBS processes run
// they are seen in /proc, and still counted once, not twice.
TEST(TaskBudget, CountsEachBbsOnceWhetherOrNotItRunsYet) {
    FakeMachine machine;
    machine.setSelf(1000, 4);
    machine.addProcess(300, {1000, 1, 10});
    TaskBudgetOptions options = machine.options(40);
    options.countInterval = 0ms;  // a new count at every check
    TaskBudget budget(options);

    Admitted first = admitCallers(budget, machine, 5);
    ASSERT_EQ(first.tickets.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        machine.startChild(5000 + i);
    }
    const Admitted rest = admitCallers(budget, machine);
    EXPECT_EQ(first.tickets.size() + rest.tickets.size(), 11u);
    EXPECT_EQ(rest.refusedBy, TaskLimit::User);
}

// A BBS that starts threads or children of its own takes from the headroom too.
TEST(TaskBudget, ABbsOwnThreadsAndChildrenCount) {
    FakeMachine machine;
    machine.setSelf(1000, 4);
    TaskBudgetOptions options = machine.options(40);
    options.countInterval = 0ms;
    TaskBudget budget(options);
    Admitted admitted = admitCallers(budget, machine, 1);
    ASSERT_EQ(admitted.tickets.size(), 1u);
    // Its BBS: 6 threads, and a grandchild of ours with 3 more.
    machine.addProcess(5000, {1000, SelfPid, 6});
    machine.addProcess(5001, {1000, 5000, 3});
    // With k callers in, 4 + k threads, k BBS and 5 + 3 tasks beyond them:
    // 2k + 18 <= 40 lets k = 1..11 in.
    const Admitted rest = admitCallers(budget, machine);
    EXPECT_EQ(rest.tickets.size(), 11u);
}

TEST(TaskBudget, ATicketGivesItsRoomBackWhenItGoes) {
    FakeMachine machine;
    machine.setSelf(1000, 4);
    TaskBudget budget(machine.options(20));
    Admitted admitted = admitCallers(budget, machine);
    ASSERT_FALSE(admitted.tickets.empty());
    EXPECT_EQ(budget.reservedProcesses(), static_cast<long>(admitted.tickets.size()));
    EXPECT_FALSE(budget.reserve(1, 1).granted());

    admitted.tickets.pop_back();
    machine.endThread();
    EXPECT_EQ(budget.reservedProcesses(), static_cast<long>(admitted.tickets.size()));
    EXPECT_TRUE(budget.reserve(1, 1).granted());
}

// Between counts, what others start is not seen; a shortage that happens
// anyway has the next check count again.
TEST(TaskBudget, AfterAShortageTheNextCheckCountsAgain) {
    FakeMachine machine;
    machine.setSelf(1000, 4);
    machine.addProcess(400, {0, 1, 100});  // root's: the machine's total says nothing
    TaskBudget budget(machine.options(40));
    ASSERT_TRUE(budget.reserve(1, 1).granted());  // counts once, for an hour
    machine.addProcess(300, {1000, 1, 31});       // another program of the user
    EXPECT_TRUE(budget.reserve(1, 1).granted());

    budget.noteShortage();
    EXPECT_TRUE(testing_support::waitUntil([&] { return !budget.reserve(1, 1).granted(); }, 5s));
}

}  // namespace
