/*
 * Feeds raw bytes to web::ParseRequestHead and checks whether they form a complete head, need more
 * input, or are refused with a particular HTTP status. The table covers the syntax, and a separate
 * test covers the limits on field count and total size. Further tests check what a complete head
 * yields, namely the method, target, field values and consumed length, and how comma-separated
 * field values are split and searched.
 */
#include "web/HttpRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace {

using web::THeadState;

// Rows for Complete and Incomplete carry status 0 as a filler, since the test compares the status
// just for Bad.
struct HeadCase {
    std::string bytes;
    THeadState state;
    int status;  // for Bad
};

class RequestHead : public testing::TestWithParam<HeadCase> {};

TEST_P(RequestHead, IsCompleteIncompleteOrBad) {
    const auto result = web::ParseRequestHead(GetParam().bytes);
    EXPECT_EQ(result.State, GetParam().state);
    if (GetParam().state == THeadState::Bad) {
        EXPECT_EQ(result.Status, GetParam().status);
    }
}

// Long enough to make the request line exceed what the parser accepts, whether or not the line has
// ended.
const std::string Long(5000, 'a');

// Incomplete means that more bytes could still make the head valid, so a missing final empty line
// is not an error. Bad is reported as soon as the bytes rule that out. Near neighbours get
// different answers: HTTP/1.0 may omit Host but HTTP/1.1 may not, and HTTP/2.0 is a well-formed
// but unsupported version (505) while HTTX/1.1 is a syntax error (400).
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHead,
    testing::Values(HeadCase{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", THeadState::Complete, 0},
                    HeadCase{"GET / HTTP/1.1\nHost: x\n\n", THeadState::Complete, 0},
                    HeadCase{"GET / HTTP/1.0\r\n\r\n", THeadState::Complete, 0},
                    // An empty line before the request line is ignored.
                    HeadCase{"\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", THeadState::Complete, 0},
                    HeadCase{"\r\n\nGET / HTTP/1.1\nHost: x\n\n", THeadState::Complete, 0},
                    HeadCase{"\r\n", THeadState::Incomplete, 0},
                    HeadCase{"\r\nGET / HTTP/1.1\r\n", THeadState::Incomplete, 0},
                    HeadCase{std::string(5000, '\n'), THeadState::Bad, 400},
                    HeadCase{"\rGET / HTTP/1.1\r\nHost: x\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/1.1\r\nHost: x\r\n", THeadState::Incomplete, 0},
                    HeadCase{"GET / HT", THeadState::Incomplete, 0},
                    HeadCase{"", THeadState::Incomplete, 0},
                    HeadCase{"GET / HTTP/1.1\r\n\r\n", THeadState::Bad, 400},  // no Host
                    HeadCase{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/2.0\r\nHost: x\r\n\r\n", THeadState::Bad, 505},
                    HeadCase{"GET / HTTX/1.1\r\nHost: x\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/1.1\r\nHost : x\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/1.1\r\nHost: x\rY: z\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/1.1\r\nHost: x\x01y\r\n\r\n", THeadState::Bad, 400},
                    HeadCase{"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                             THeadState::Bad, 501},
                    HeadCase{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
                             THeadState::Bad, 400},
                    HeadCase{"GET /" + Long + " HTTP/1.1\r\n", THeadState::Bad, 414},
                    HeadCase{"GET /" + Long, THeadState::Bad, 414},  // seen before the line ends
                    HeadCase{"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'v'),
                             THeadState::Bad, 431}),
    [](const testing::TestParamInfo<HeadCase>& info) {
        // GoogleTest allows just letters, digits and underscores in these names, so the raw bytes
        // cannot serve. The index counts from 0: Case12 is the HTTP/1.1 head without Host.
        return "Case" + std::to_string(info.index);
    });

TEST(RequestHeadLimits, TooManyFieldsOrTooLargeAHeadIs431) {
    std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
    // With Host this makes 65 fields in under 600 bytes, so it is their number and not their size
    // that gets the head refused.
    for (int i = 0; i < 64; ++i) {
        many += "X-" + std::to_string(i) + ": v\r\n";
    }
    EXPECT_EQ(web::ParseRequestHead(many + "\r\n").Status, 431);
    std::string large = "GET / HTTP/1.1\r\nHost: x\r\n";
    // Five fields of 4007 bytes each, line ends included, bring the head to 20060 bytes with few
    // fields, so here the size is what counts.
    for (int i = 0; i < 5; ++i) {
        large += "X-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
    }
    EXPECT_EQ(web::ParseRequestHead(large).Status, 431);  // even before it ends
}

TEST(RequestHeadFields, NamesInLowerCaseValuesTrimmedAndEveryValueKept) {
    // The same field name comes twice in different case, with spaces and a tab around values, and
    // bytes follow the empty line that ends the head.
    const auto result = web::ParseRequestHead(
        "GET /a/b?q=1 HTTP/1.1\r\nHOST:  example \r\nX-Forwarded-For: 1.2.3.4\r\n"
        "x-forwarded-for:\t5.6.7.8 \r\n\r\nleft over");
    ASSERT_EQ(result.State, THeadState::Complete);
    EXPECT_EQ(result.Request.Method, "GET");
    EXPECT_EQ(result.Request.Target, "/a/b?q=1");
    EXPECT_EQ(result.Request.Path(), "/a/b");
    // Field gives a pointer, null when the name is absent, so this must stop the test before the
    // next line dereferences it.
    ASSERT_NE(result.Request.Field("host"), nullptr);
    EXPECT_EQ(*result.Request.Field("host"), "example");
    const auto values = result.Request.FieldValues("x-forwarded-for");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "1.2.3.4");
    EXPECT_EQ(values[1], "5.6.7.8");
    const std::string bytes =
        "GET /a/b?q=1 HTTP/1.1\r\nHOST:  example \r\nX-Forwarded-For: 1.2.3.4\r\n"
        "x-forwarded-for:\t5.6.7.8 \r\n\r\n";
    // Length covers the head through its empty line and leaves out "left over", so a reader can
    // tell where the following bytes begin.
    EXPECT_EQ(result.Length, bytes.size());
}

TEST(FieldLists, TokensAreFoundWithoutRegardToCase) {
    EXPECT_TRUE(web::FieldListHas("keep-alive, Upgrade", "upgrade"));
    EXPECT_FALSE(web::FieldListHas("keep-alive, upgraded", "upgrade"));
    // Cutting at the commas gives a, an empty piece, b and c; the empty piece is dropped, which
    // leaves three.
    EXPECT_EQ(web::FieldListItems(" a ,, b,c ").size(), 3u);
}

}  // namespace
