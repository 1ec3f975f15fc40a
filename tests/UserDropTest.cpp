// The change from root to the service user, in a forked child of this test
// (one thread, as the server's start is): what the kernel then says of it.
#include "platform/UserDrop.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Pipe.h"

namespace {

// The child's report: what went wrong, or its ids, capability sets and dumpability.
std::string DropInChild(const platform::ServiceUser& User, bool KeepBind, bool WithThread) {
    // Carries the report from child to parent; opened before the fork so that both processes hold
    // its ends.
    platform::PipeEnds pipe = platform::openPipe();
    const pid_t child = ::fork();
    if (child == 0) {
        std::string report;
        try {
            std::thread waiting;
            platform::PipeEnds hold = platform::openPipe();
            if (WithThread) {
                // This thread sits in a blocking read on a pipe nobody writes to, so it is sure to
                // be running when the change of user is tried.
                waiting = std::thread([&] {
                    char byte = 0;
                    static_cast<void>(::read(hold.readEnd.get(), &byte, 1));
                });
            }
            try {
                platform::dropToUser(User, KeepBind);
            } catch (...) {
                // Closing the write end makes the thread's read return 0. Joining first would wait
                // forever, and unwinding past a joinable thread would call std::terminate.
                hold.writeEnd.reset();
                if (waiting.joinable()) {
                    waiting.join();
                }
                throw;
            }
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                // Matching lines are kept whole and in the kernel's order, which the expected text
                // in the test relies on.
                for (const char* name : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:",
                                         "CapBnd:", "CapAmb:"}) {
                    if (line.rfind(name, 0) == 0) {
                        report += line + "\n";
                    }
                }
            }
            report += "dumpable=" + std::to_string(::prctl(PR_GET_DUMPABLE)) + "\n";
            // Tried last, as success would change the ids reported above. No expected text
            // contains "root-again", so regaining root fails the test.
            report += ::setuid(0) == 0 ? "root-again\n" : "";
        } catch (const std::exception& error) {
            report = std::string("refused: ") + error.what();
        }
        static_cast<void>(::write(pipe.writeEnd.get(), report.data(), report.size()));
        ::_exit(0);
    }
    // The parent's own copy of the write end has to go, or the read loop would never see the end
    // of the stream. Reading to that end before waitpid also keeps a child from blocking on a full
    // pipe.
    pipe.writeEnd.reset();
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe.readEnd.get(), buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::waitpid(child, nullptr, 0);
    return report;
}

// ThreadSanitizer's runtime has a thread of its own in the forked child too,
// which the change of user rightly refuses to leave behind as root.
#if defined(__SANITIZE_THREAD__)
constexpr bool RuntimeThread = true;
#else
constexpr bool RuntimeThread = false;
#endif

struct DropCase {
    const char* Name;
    bool KeepBind;
    // Sixteen hex digits, as the kernel prints the mask; bit 10 alone gives 0x400.
    const char* Permitted;  // CapPrm and CapEff
};

class UserDrop : public testing::TestWithParam<DropCase> {};

TEST_P(UserDrop, LeavesTheUsersIdsAndNoOtherCapability) {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    const platform::ServiceUser nobody = platform::lookUpServiceUser("nobody");
    const std::string id = std::to_string(nobody.uid);
    const std::string group = std::to_string(nobody.gid);
    const std::string permitted = GetParam().Permitted;
    // Here a refusal is the expected result although the case itself starts no second thread.
    if (RuntimeThread) {
        EXPECT_EQ(DropInChild(nobody, GetParam().KeepBind, false),
                  "refused: a thread runs already; the change of user must come first");
        return;
    }
    // The four ids are real, effective, saved and file system; root left in any of them would show
    // here. The user's own group has to be the one supplementary group, and the kernel puts a
    // space after it. The bounding set is empty even when the bind capability is kept.
    EXPECT_EQ(DropInChild(nobody, GetParam().KeepBind, false),
              "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\nGid:\t" + group + "\t" +
                  group + "\t" + group + "\t" + group + "\nGroups:\t" + group +
                  " \nCapInh:\t0000000000000000\nCapPrm:\t" + permitted + "\nCapEff:\t" +
                  permitted +
                  "\nCapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\ndumpable=0\n");
}

INSTANTIATE_TEST_SUITE_P(Sets, UserDrop,
                         testing::Values(DropCase{"Nothing", false, "0000000000000000"},
                                         // CAP_NET_BIND_SERVICE is bit 10.
                                         DropCase{"TheBindCapability", true, "0000000000000400"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The "refused: " prefix comes from the handler in DropInChild, the rest from the exception that
// dropToUser throws.
TEST(UserDrop, RefusesWhileAnotherThreadRuns) {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    EXPECT_EQ(DropInChild(platform::lookUpServiceUser("nobody"), false, true),
              "refused: a thread runs already; the change of user must come first");
}

// Needs no root, since the lookup alone is tried and no child is forked.
TEST(UserDrop, RefusesRootAndAnUnknownUser) {
    for (const auto& [name, cause] :
         {std::pair{"root", "is root (uid or gid 0)"},
          std::pair{"vorntelsrv-no-such-user", "no user \"vorntelsrv-no-such-user\""}}) {
        try {
            platform::lookUpServiceUser(name);
            ADD_FAILURE() << name << " was taken";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(cause), std::string::npos) << error.what();
        }
    }
}

}  // namespace
