#include "web/HandshakeSlots.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackPair.h"

using namespace std::chrono_literals;

namespace {

// A table of three places, two per address, on a clock of the test's own;
// each request on a real connection, whose reading a newer one may end.
class Slots : public testing::Test {
protected:
    struct TRequest {
        testing_support::LoopbackPair Pair = testing_support::LoopbackPair::open();
        web::THandshakeSlots::TSlot Slot;
    };

    TRequest& Enter(const std::string& Address) {
        requests.push_back(std::make_unique<TRequest>());
        TRequest& request = *requests.back();
        request.Slot = web::THandshakeSlots::Enter(table, Address, true, request.Pair.server.get());
        return request;
    }

    // Whether the server's end of the request reads its end at once.
    static bool ReadingEnded(const TRequest& Request) {
        pollfd waiting{Request.Pair.server.get(), POLLIN, 0};
        char byte = 0;
        return ::poll(&waiting, 1, 0) == 1 &&
               ::recv(Request.Pair.server.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::shared_ptr<web::THandshakeSlots> table =
        std::make_shared<web::THandshakeSlots>(3, 2, [this] { return now; });
    std::vector<std::unique_ptr<TRequest>> requests;
};

TEST_F(Slots, AFullTableOfYoungRequestsRefuses) {
    Enter("10.0.0.1");
    Enter("10.0.0.2");
    now += 900ms;
    Enter("10.0.0.3");
    EXPECT_FALSE(Enter("10.0.0.4").Slot);
    EXPECT_EQ(table->Open(), 3u);
    for (const auto& request : requests) {
        EXPECT_FALSE(ReadingEnded(*request));
    }
}

// Full, a new request takes the place of the oldest one still read after a
// second; that one's reading ends, and it learns why when it finishes.
TEST_F(Slots, TheOldestRequestStillReadAfterASecondGivesWay) {
    TRequest& oldest = Enter("10.0.0.1");
    TRequest& answered = Enter("10.0.0.2");
    now += 200ms;
    TRequest& younger = Enter("10.0.0.3");
    EXPECT_FALSE(answered.Slot.FinishReading());  // its head is in: it is being answered
    now += 1000ms;

    TRequest& fresh = Enter("10.0.0.4");
    ASSERT_TRUE(fresh.Slot);
    EXPECT_TRUE(ReadingEnded(oldest));
    EXPECT_TRUE(oldest.Slot.FinishReading());
    EXPECT_FALSE(ReadingEnded(younger));
    EXPECT_EQ(table->Open(), 3u);
    oldest.Slot.Release();  // gave its place already: counted once
    EXPECT_EQ(table->Open(), 3u);

    // The one being answered never gives way; the next oldest still read does.
    TRequest& next = Enter("10.0.0.5");
    ASSERT_TRUE(next.Slot);
    EXPECT_TRUE(ReadingEnded(younger));
    EXPECT_FALSE(ReadingEnded(answered));
    EXPECT_FALSE(answered.Slot.FinishReading());
    // Now only answered and younger requests: the table refuses.
    EXPECT_FALSE(Enter("10.0.0.6").Slot);
}

TEST_F(Slots, TheLimitPerAddressHoldsWhateverTheirAge) {
    Enter("10.0.0.1");
    Enter("10.0.0.1");
    now += 5s;
    EXPECT_FALSE(Enter("10.0.0.1").Slot);
    EXPECT_TRUE(Enter("10.0.0.2").Slot);
    // A place given way frees its address's count too.
    EXPECT_TRUE(Enter("10.0.0.3").Slot);
    EXPECT_TRUE(Enter("10.0.0.1").Slot);
}

}  // namespace
