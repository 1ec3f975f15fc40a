/*
 * Runs a DirectoryWatcher against real files in a temporary directory and checks which paths its
 * waits hand back. The tests share one order: make the directory, register names with watch, and
 * only then cause a change, so that the change falls within the watch. Where a report is expected,
 * changesUntil gathers paths until the wanted one turns up, and the test then looks for or counts
 * names in that list. The remaining tests cover a directory that vanishes, one that never existed,
 * and a wait ended from another thread.
 */
#include "platform/DirectoryWatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TemporaryDirectory;
using testing_support::WriteBytes;
using Clock = std::chrono::steady_clock;

// Every path reported until `wanted` is among them (or the time runs out).
std::vector<std::string> changesUntil(platform::DirectoryWatcher& watcher,
                                      const std::string& wanted) {
    // The condition is checked only between waits, so a whole batch is kept, including paths that
    // come after the wanted one. On a timeout the list comes back without it, and the caller's
    // expectation fails.
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + 10s;
    while (std::find(seen.begin(), seen.end(), wanted) == seen.end() && Clock::now() < deadline) {
        for (auto& path : watcher.wait(1000ms)) {
            seen.push_back(std::move(path));
        }
    }
    return seen;
}

// The name becomes the suffix of the generated test's name, so it must be unique and made of
// letters and digits; the function receives the path of a file that already exists and is being
// watched.
struct ChangeCase {
    const char* name;
    std::function<void(const std::filesystem::path& list)> change;
};

class DirectoryWatcherChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(DirectoryWatcherChange, ReportsTheWatchedNameOnly) {
    TemporaryDirectory dir;
    const auto list = dir.path() / "block.list";
    const auto other = dir.path() / "other.list";
    WriteBytes(list.string(), "192.0.2.1\n");
    platform::DirectoryWatcher watcher;
    watcher.watch(list.string());
    // Done before the watched file changes, so that a report of this name has its chance to arrive
    // before the list is checked for it.
    WriteBytes(other.string(), "noise\n");  // another name in the same directory
    GetParam().change(list);
    const auto seen = changesUntil(watcher, list.string());
    // Presence is checked, not a count, since one case may take several steps: LinkedAgain removes
    // the name and then creates it.
    EXPECT_NE(std::find(seen.begin(), seen.end(), list.string()), seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), other.string()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DirectoryWatcherChange,
    testing::Values(ChangeCase{"WrittenInPlace",
                               [](const auto& list) { WriteBytes(list.string(), "x\n"); }},
                    ChangeCase{"NewFileRenamedOverIt",
                               [](const auto& list) {
                                   // Made in the same directory, so the rename stays within one
                                   // file system and replaces the old file in one step.
                                   const auto fresh = list.parent_path() / ".block.list.new";
                                   WriteBytes(fresh.string(), "192.0.2.2\n");
                                   std::filesystem::rename(fresh, list);
                               }},
                    ChangeCase{"Deleted", [](const auto& list) { std::filesystem::remove(list); }},
                    ChangeCase{"RenamedAway",
                               [](const auto& list) {
                                   std::filesystem::rename(list, list.parent_path() / "saved");
                               }},
                    ChangeCase{"LinkedAgain",
                               [](const auto& list) {
                                   // Creating a link fails while the name is still taken.
                                   std::filesystem::remove(list);
                                   std::filesystem::create_symlink("/dev/null", list);
                               }},
                    ChangeCase{"ModeChanged",
                               [](const auto& list) {
                                   // Touches only the mode, not the contents.
                                   std::filesystem::permissions(list,
                                                                std::filesystem::perms::owner_read);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirectoryWatcher, TellsTwoFilesOfOneDirectoryApart) {
    TemporaryDirectory dir;
    const auto block = (dir.path() / "block").string();
    const auto allow = (dir.path() / "allow").string();
    platform::DirectoryWatcher watcher;
    watcher.watch(block);
    watcher.watch(allow);
    // Neither file existed when it was watched; only their directory did.
    WriteBytes(allow, "192.0.2.1\n");
    const auto seen = changesUntil(watcher, allow);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), allow), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), block), 0);
}

TEST(DirectoryWatcher, ABareNameIsWatchedInTheCurrentDirectory) {
    TemporaryDirectory dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    platform::DirectoryWatcher watcher;
    watcher.watch("bare.list");
    // Written by its full path, yet expected back as the bare name that was given to watch.
    WriteBytes((dir.path() / "bare.list").string(), "192.0.2.1\n");
    const auto seen = changesUntil(watcher, "bare.list");
    // The current directory belongs to the whole process, so it is restored before the temporary
    // one goes out of scope.
    std::filesystem::current_path(before);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "bare.list"), 1);
}

// Its names are gone with it: reported once more, so that their lists are
// found missing instead of kept silently unwatched.
TEST(DirectoryWatcher, ADirectoryThatGoesReportsItsNamesOnceMore) {
    for (const bool moved : {false, true}) {
        TemporaryDirectory dir;
        const auto lists = dir.path() / "lists";
        std::filesystem::create_directory(lists);
        const auto list = (lists / "block.list").string();
        platform::DirectoryWatcher watcher;
        watcher.watch(list);
        if (moved) {
            std::filesystem::rename(lists, dir.path() / "old-lists");
        } else {
            // This removes only an empty directory, which holds because block.list was never
            // created.
            std::filesystem::remove(lists);
        }
        // Stops at the first report, so a repeat can show up only in the extra waits below.
        auto seen = changesUntil(watcher, list);
        // Whatever else the kernel says about it, in the next waits.
        for (int wait = 0; wait < 3; ++wait) {
            for (auto& path : watcher.wait(100ms)) {
                seen.push_back(std::move(path));
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), list), 1) << (moved ? "moved" : "removed");
    }
}

TEST(DirectoryWatcher, AMissingDirectoryCannotBeWatched) {
    TemporaryDirectory dir;
    platform::DirectoryWatcher watcher;
    try {
        watcher.watch((dir.path() / "none" / "block.list").string());
        FAIL() << "watched a missing directory";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST(DirectoryWatcher, AWakeEndsTheWaitAtOnce) {
    TemporaryDirectory dir;
    platform::DirectoryWatcher watcher;
    watcher.watch((dir.path() / "block.list").string());
    // The async policy forces a second thread; a deferred call would not start waiting until
    // get().
    auto waited = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        const auto changes = watcher.wait(60s);
        return std::make_pair(changes.size(), Clock::now() - start);
    });
    // May run before the other thread has reached its wait, so the test also relies on an early
    // wake not being lost.
    watcher.wake();
    const auto [changes, took] = waited.get();
    EXPECT_EQ(changes, 0u);
    // Half of the 60s timeout: far more than a woken wait needs, yet a wait that ran its full time
    // still fails.
    EXPECT_LT(took, 30s);
}

}  // namespace
