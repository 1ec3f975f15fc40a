#include "nodes/AdmissionUpkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A script that adds an address to the block list at each attack keeps the
// file from ever going quiet: its additions must still be read while it runs.
TEST(AdmissionUpkeepTest, AListThatNeverGoesQuietIsStillReadAgain) {
    testing_support::TemporaryDirectory dir;
    const std::string list = (dir.path() / "block.list").string();
    std::ofstream(list) << "192.0.2.1\n";
    std::atomic<int> reloads{0};
    nodes::TAdmissionUpkeep upkeep({{list}, [&](const std::string&) { ++reloads; }, {}});

    std::atomic<bool> stop{false}, finished{false};
    std::thread script([&] {
        for (int i = 2; !stop && i < 250; ++i) {
            std::ofstream(list, std::ios::app) << "192.0.2." << i << "\n";
            std::this_thread::sleep_for(nodes::TAdmissionUpkeep::Settle / 4);
        }
        finished = true;
    });
    const auto deadline = Clock::now() + 10 * nodes::TAdmissionUpkeep::MaxSettle;
    while (reloads == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const bool read = reloads > 0 && !finished;
    stop = true;
    script.join();
    EXPECT_TRUE(read) << "no reload while the list kept changing";
}

}  // namespace
