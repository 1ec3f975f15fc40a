// The drop of the capability to bind low ports, in a process of several
// threads that wait in different ways, run as a user of its own with the
// capability as a service's ambient set gives it, and without it.
#include "platform/Capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildChecks.h"
#include "UnusedUser.h"
#include "e2e/Commands.h"

namespace {

// ThreadSanitizer's runtime has a thread of its own that blocks every signal
// for good: that one keeps the capability, and the drop says it is not complete.
#if defined(__SANITIZE_THREAD__)
constexpr const char* AmbientReport = "held=1 complete=0 threads=5 holders=1\n";
#else
constexpr const char* AmbientReport = "held=1 complete=1 threads=5 holders=0\n";
#endif

struct DropCase {
    const char* name;
    std::vector<std::string> capabilities;  // setpriv's words after the change of user
    std::string report;
};

class BindCapabilityDrop : public testing::TestWithParam<DropCase> {};

TEST_P(BindCapabilityDrop, LeavesItInNoThread) {
    if (!testing_support::UnusedUser::available()) {
        GTEST_SKIP() << "needs root and setpriv to run a program as a user of its own";
    }
    const testing_support::UnusedUser user;
    std::vector<std::string> words = user.launcher();
    words.insert(words.end(), GetParam().capabilities.begin(), GetParam().capabilities.end());
    words.push_back(testing_support::helper("capability_drop"));
    const testing_support::CommandResult result = testing_support::runCommand(words);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, BindCapabilityDrop,
    testing::Values(
        // Every thread drops it, the one that blocked every signal once it lets them in.
        DropCase{"Ambient",
                 {"--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"},
                 AmbientReport},
        DropCase{"None", {}, "held=0 complete=1 threads=0 holders=0\n"}),
    [](const testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

}  // namespace
