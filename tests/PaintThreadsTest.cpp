#include "app/PaintThreads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UnusedUser.h"
#include "e2e/Commands.h"

namespace {

// Painting needs no thread once the painting threads have started: the probe
// paints after it has made sure that its user can start no more threads.
// Without StartPaintThreads the same painting waits for good.
TEST(PaintThreads, OnceStartedPaintingNeedsNoNewThread) {
    if (!testing_support::UnusedUser::available()) {
        GTEST_SKIP() << "needs root and setpriv to paint as a user of its own";
    }
    const testing_support::UnusedUser user;
    std::vector<std::string> words = user.launcher();
    words.insert(words.end(), {"/usr/bin/timeout", "--kill-after=5", "60", "/usr/bin/env",
                               "QT_QPA_PLATFORM=offscreen", PAINT_PROBE, "prestart"});
    const auto result = testing_support::runCommand(words);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "no thread can be started\npainted 800x800\n");
}

}  // namespace
