/*
 * Checks the web port's decisions without a socket: request heads written as strings go through
 * ParseRequestHead, and the parsed request goes on to RouteRequest or FileAnswer. Routing tests
 * look at the chosen action, status and subprotocol; the response tests compare the text that
 * would be sent. The Accept value expected here is derived from the key in the Upgrade fields, so
 * the two can only change together.
 */
#include "web/WebHandshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/HttpRequest.h"

namespace {

using web::TRouteAction;
using web::TSubprotocol;

// Routing needs just the paths, so the last two fields, the compressed body and the tag, stay
// empty. FileAnswers builds its own file with both filled in.
const web::TPageFile Files[] = {
    {"/", "text/html", "<html></html>", {}, {}},
    {"/terminal.js", "text/javascript", "//", {}, {}},
};

// Ends after a field, not with the blank line that closes a head, so a test can append more fields
// and must then add the final "\r\n" itself. Connection carries two tokens, so Upgrade has to be
// found within a list.
const std::string Upgrade =
    "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// The status is compared only for Reply and the protocol only for StartCaller. Cases that name a
// protocol pass 0 for the status just to reach the last field.
struct RouteCase {
    const char* name;
    std::string head;
    TRouteAction action;
    int status = 0;
    TSubprotocol protocol = TSubprotocol::None;
};

// Parses a head and routes it against Files. Leaving out origins means no origin check at all,
// which differs from an empty list, where every request with an Origin is refused. The parse check
// is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
web::TRoute Route(const std::string& head,
                  const std::optional<std::vector<std::string>>& origins = std::nullopt) {
    const auto parsed = web::ParseRequestHead(head);
    EXPECT_EQ(parsed.State, web::THeadState::Complete) << head;
    return web::RouteRequest(parsed.Request, Files, origins);
}

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, AnswersAsRfc6455AndTheFileTableSay) {
    const web::TRoute route = Route(GetParam().head);
    EXPECT_EQ(route.Action, GetParam().action);
    if (GetParam().action == TRouteAction::Reply) {
        EXPECT_EQ(route.Status, GetParam().status);
    }
    if (GetParam().action == TRouteAction::StartCaller) {
        EXPECT_EQ(route.Protocol, GetParam().protocol);
        EXPECT_EQ(route.Accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
}

// The query is dropped before the path is looked up, while an upgrade is taken on any path.
// Repeated protocol fields count as one list, and unknown names in it are skipped.
// KeyOfFifteenBytes sends the usual key without its two "=" signs, 22 characters instead of 24.
// TwoKeys repeats the same key and still gets 400. PostUpgrade gets 405, so the method is judged
// even when the upgrade fields are complete.
INSTANTIATE_TEST_SUITE_P(
    Requests, Routing,
    testing::Values(
        RouteCase{"Index", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", TRouteAction::ServeFile},
        RouteCase{"FileWithQuery", "GET /terminal.js?v=2 HTTP/1.1\r\nHost: h\r\n\r\n",
                  TRouteAction::ServeFile},
        RouteCase{"OnlyExactPaths", "GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n",
                  TRouteAction::Reply, 404},
        RouteCase{"NoClimbingOut", "GET /../etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n",
                  TRouteAction::Reply, 404},
        RouteCase{"Post", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", TRouteAction::Reply, 405},
        RouteCase{"Head", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", TRouteAction::Reply, 405},
        RouteCase{"Upgrade", "GET / HTTP/1.1\r\nHost: h\r\n" + Upgrade + "\r\n",
                  TRouteAction::StartCaller},
        RouteCase{"UpgradeOnAnyPath", "GET /websockify HTTP/1.1\r\nHost: h\r\n" + Upgrade + "\r\n",
                  TRouteAction::StartCaller},
        RouteCase{"Binary",
                  "GET / HTTP/1.1\r\nHost: h\r\n" + Upgrade +
                      "Sec-WebSocket-Protocol: chat, binary, base64\r\n\r\n",
                  TRouteAction::StartCaller, 0, TSubprotocol::Binary},
        RouteCase{"Base64OverTwoFields",
                  "GET / HTTP/1.1\r\nHost: h\r\n" + Upgrade +
                      "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Protocol: base64\r\n\r\n",
                  TRouteAction::StartCaller, 0, TSubprotocol::Base64},
        RouteCase{
            "OnlyUnknownProtocols",
            "GET / HTTP/1.1\r\nHost: h\r\n" + Upgrade + "Sec-WebSocket-Protocol: chat\r\n\r\n",
            TRouteAction::StartCaller, 0, TSubprotocol::None},
        RouteCase{"UpgradeOverHttp10", "GET / HTTP/1.0\r\nHost: h\r\n" + Upgrade + "\r\n",
                  TRouteAction::Reply, 400},
        RouteCase{
            "NoConnectionUpgrade",
            "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            TRouteAction::Reply, 400},
        RouteCase{"NoKey",
                  "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n",
                  TRouteAction::Reply, 400},
        RouteCase{"KeyOfFifteenBytes",
                  "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\nSec-WebSocket-Version: 13\r\n\r\n",
                  TRouteAction::Reply, 400},
        RouteCase{
            "KeyNotBase64",
            "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            TRouteAction::Reply, 400},
        RouteCase{"TwoKeys",
                  "GET / HTTP/1.1\r\nHost: h\r\n" + Upgrade +
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                  TRouteAction::Reply, 400},
        RouteCase{"OldVersion",
                  "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
                  TRouteAction::Reply, 426},
        RouteCase{"PostUpgrade", "POST / HTTP/1.1\r\nHost: h\r\n" + Upgrade + "\r\n",
                  TRouteAction::Reply, 405}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

TEST(Origins, WhenListedOnlyThoseBrowserPagesMayCall) {
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n" + Upgrade;
    // The second entry ends in a slash, which an Origin field never has, so the comparison must
    // disregard it. The first is matched below with its host in other letter case.
    const std::vector<std::string> allowed = {"https://bbs.example.org", "http://127.0.0.1:8080/"};
    EXPECT_EQ(Route(head + "Origin: https://BBS.example.org\r\n\r\n", allowed).Action,
              TRouteAction::StartCaller);
    EXPECT_EQ(Route(head + "Origin: http://127.0.0.1:8080\r\n\r\n", allowed).Action,
              TRouteAction::StartCaller);
    EXPECT_EQ(Route(head + "Origin: https://evil.example.org\r\n\r\n", allowed).Status, 403);
    // The allowed origin is a prefix of this one, so the match must cover the whole host and not
    // just its beginning.
    EXPECT_EQ(Route(head + "Origin: https://bbs.example.org.evil\r\n\r\n", allowed).Status, 403);
    // Not from a browser: the check is about pages of other sites.
    EXPECT_EQ(Route(head + "\r\n", allowed).Action, TRouteAction::StartCaller);
    // A list that had only unusable entries refuses every page.
    EXPECT_EQ(
        Route(head + "Origin: https://bbs.example.org\r\n\r\n", std::vector<std::string>{}).Status,
        403);
    // No list: no check.
    EXPECT_EQ(Route(head + "Origin: https://evil.example.org\r\n\r\n").Action,
              TRouteAction::StartCaller);
}

TEST(Responses, UpgradeAnswerNamesTheChosenProtocol) {
    web::TRoute route;
    route.Accept = web::WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ==");
    route.Protocol = TSubprotocol::Base64;
    // Comparing the whole string also fixes the order of the fields and the blank line at the end.
    EXPECT_EQ(web::UpgradeResponse(route),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "Sec-WebSocket-Protocol: base64\r\n\r\n");
    // Without a chosen protocol the field must be absent altogether: a browser fails the
    // connection when the answer names a protocol it did not offer.
    route.Protocol = TSubprotocol::None;
    EXPECT_EQ(web::UpgradeResponse(route).find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(Responses, ErrorsCloseAndSayWhatIsAllowed) {
    const std::string methodNotAllowed = web::StatusResponse(405);
    // rfind with position 0 can match only at the very start, so a result of 0 means the answer
    // begins with this status line.
    EXPECT_EQ(methodNotAllowed.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
    EXPECT_NE(methodNotAllowed.find("\r\nAllow: GET\r\n"), std::string::npos);
    EXPECT_NE(web::StatusResponse(426).find("\r\nSec-WebSocket-Version: 13\r\n"),
              std::string::npos);
    EXPECT_NE(web::StatusResponse(404).find("\r\nConnection: close\r\n"), std::string::npos);
}

// Page files: compressed where the browser takes it, and answered with a 304
// where its copy is current, in whichever form it kept it.
struct FileCase {
    const char* name;
    // Whole field lines, each with its own "\r\n", put into the request after Host.
    std::string fields;
    int status;
    std::string body;  // what follows the head
    std::string tag;   // the ETag field's value
};

// gtest finds this by its name and prints the case's name in failure messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class FileAnswers : public testing::TestWithParam<FileCase> {};

TEST_P(FileAnswers, FitTheBrowsersCopyAndEncodings) {
    // The compressed body is the plain word GZIP, which shows that the answer passes on the stored
    // bytes and makes it obvious which form was chosen. The quotes belong to the tag, and the
    // compressed form's suffix goes inside them: "t1" becomes "t1-gzip".
    const web::TPageFile file{"/", "text/html; charset=utf-8", "<p>plain</p>", "GZIP", "\"t1\""};
    const auto parsed =
        web::ParseRequestHead("GET / HTTP/1.1\r\nHost: x\r\n" + GetParam().fields + "\r\n");
    ASSERT_EQ(parsed.State, web::THeadState::Complete);
    const web::TFileAnswer answer = web::FileAnswer(parsed.Request, file);
    const std::string& head = answer.Head;
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(GetParam().status) + " ", 0), 0u) << head;
    EXPECT_EQ(answer.Body, GetParam().body);
    EXPECT_NE(head.find("\r\nETag: " + GetParam().tag + "\r\n"), std::string::npos) << head;
    // Expected on plain and 304 answers too, since a cache must know that the choice depended on
    // Accept-Encoding whichever form it got.
    EXPECT_NE(head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
    // Both sides are booleans: the field is there exactly when the compressed body is sent. A 304
    // has no body, so it must lack the field even when its tag is the compressed one.
    EXPECT_EQ(head.find("Content-Encoding: gzip") != std::string::npos, GetParam().body == "GZIP")
        << head;
    if (GetParam().status == 200) {
        // The length is that of the form sent: 4 for GZIP, 12 for the plain page.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(answer.Body.size()) + "\r\n"),
                  std::string::npos)
            << head;
    } else {
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    }
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

// A weight of zero refuses gzip however it is written, and an entry naming gzip outranks "*".
// If-None-Match may list several tags, and a W/ prefix does not prevent a match.
// PlainCopyWhileGzipIsTaken matches the plain tag, yet the 304 carries the compressed one, because
// either form of the same content counts as current. StaleCopy differs before the suffix, t0
// against t1, and gets the full body.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileAnswers,
    testing::Values(
        FileCase{"NoAcceptEncoding", "", 200, "<p>plain</p>", "\"t1\""},
        FileCase{"Gzip", "Accept-Encoding: gzip, deflate, br\r\n", 200, "GZIP", "\"t1-gzip\""},
        FileCase{"GzipRefused", "Accept-Encoding: br, gzip;q=0\r\n", 200, "<p>plain</p>", "\"t1\""},
        FileCase{"GzipWeighted", "Accept-Encoding: GZIP ; q=0.5\r\n", 200, "GZIP", "\"t1-gzip\""},
        FileCase{"AnyEncoding", "Accept-Encoding: *\r\n", 200, "GZIP", "\"t1-gzip\""},
        FileCase{"AnyButGzip", "Accept-Encoding: *, gzip;q=0.000\r\n", 200, "<p>plain</p>",
                 "\"t1\""},
        FileCase{"CurrentCopy", "If-None-Match: \"t1\"\r\n", 304, "", "\"t1\""},
        FileCase{"CurrentCompressedCopy",
                 "Accept-Encoding: gzip\r\nIf-None-Match: \"x\", W/\"t1-gzip\"\r\n", 304, "",
                 "\"t1-gzip\""},
        FileCase{"PlainCopyWhileGzipIsTaken", "Accept-Encoding: gzip\r\nIf-None-Match: \"t1\"\r\n",
                 304, "", "\"t1-gzip\""},
        FileCase{"StaleCopy", "Accept-Encoding: gzip\r\nIf-None-Match: \"t0-gzip\"\r\n", 200,
                 "GZIP", "\"t1-gzip\""},
        FileCase{"AnyCopy", "If-None-Match: *\r\n", 304, "", "\"t1\""}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
