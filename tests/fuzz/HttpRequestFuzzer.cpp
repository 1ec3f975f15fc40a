// The web port's hand-written parsing: a request head (whole, or fed in two
// pieces as the network splits it) is parsed the same way both times, stays
// within its limits, and whatever it becomes routes to an answer; a trusted
// proxy's X-Forwarded-For gives a caller address in canonical form or a refusal.
#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/ForwardedFor.h"
#include "web/HttpRequest.h"
#include "web/WebHandshake.h"

namespace {

// Aborting makes libFuzzer count the run as a crash and keep the input. Unlike assert, the test
// stays in force when NDEBUG is defined.
void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

const web::TPageFile Files[] = {{"/", "text/html", "<p>", {}, "\"a\""},
                                {"/xterm.js", "text/javascript", "//", "gz", "\"b\""}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The range is taken from the raw size, yet the draws here use up some of those bytes, so
    // split can lie past the end of bytes. The substr below clamps its count, and such a split
    // then parses the whole head twice.
    const std::size_t split = input.ConsumeIntegralInRange<std::size_t>(0, size);
    const bool withOrigins = input.ConsumeBool();
    const std::string bytes = input.ConsumeRemainingBytesAsString();

    const web::THttpLimits limits;
    const auto whole = web::ParseRequestHead(bytes, limits);
    const auto first = web::ParseRequestHead(std::string_view(bytes).substr(0, split), limits);
    // A head that is complete or bad in its first piece is so in the whole.
    if (first.State != web::THeadState::Incomplete) {
        check(first.State == whole.State, "a piece decides what the whole is");
        check(first.Status == whole.Status, "the same status for a piece and the whole");
    }
    if (whole.State == web::THeadState::Bad) {
        const int s = whole.Status;
        check(s == 400 || s == 414 || s == 431 || s == 501 || s == 505, "a known status");
        return 0;
    }
    if (whole.State == web::THeadState::Incomplete) {
        // The allowance is one field line beyond MaxHead: with more bytes than that, the parser
        // must have settled on complete or bad.
        check(bytes.size() <= limits.MaxHead + limits.MaxFieldLine,
              "an incomplete head is bounded");
        return 0;
    }
    check(whole.Length <= bytes.size(), "the head lies within the bytes");
    check(whole.Request.Fields.size() <= limits.MaxFields, "field count within its limit");

    // Both settings are tried: no origin list at all, and a list with one entry.
    const std::optional<std::vector<std::string>> origins =
        withOrigins ? std::optional<std::vector<std::string>>({"https://bbs.example.org"})
                    : std::nullopt;
    const web::TRoute route = web::RouteRequest(whole.Request, Files, origins);
    if (route.Action == web::TRouteAction::StartCaller) {
        // Base64 turns 3 bytes into 4 characters: 20 bytes are 6 full groups (24 characters) and 2
        // bytes over, which pad to 4 more, 28 in all.
        check(route.Accept.size() == 28, "an accept key is base64 of 20 bytes");
        check(web::UpgradeResponse(route).find("\r\n\r\n") != std::string::npos, "a whole answer");
    } else if (route.Action == web::TRouteAction::ServeFile) {
        const web::TFileAnswer answer = web::FileAnswer(whole.Request, *route.File);
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        check(answer.Head.rfind("HTTP/1.1 200 ", 0) == 0 ||
                  answer.Head.rfind("HTTP/1.1 304 ", 0) == 0,
              "a file or its validator");
        check(answer.Body == route.File->Body || answer.Body == route.File->GzipBody ||
                  answer.Body.empty(),
              "one of the file's bodies");
    } else if (route.Action == web::TRouteAction::Reply) {
        check(route.Status >= 400 && route.Status < 600, "an error status");
    }

    // The peer address passed below lies inside this network, so it counts as a trusted proxy and
    // the request's own fields come into play. An empty result is a refusal and ends the run
    // without further checks.
    const std::vector<platform::IpNetwork> trusted = {*platform::parseIpNetwork("127.0.0.0/8")};
    if (const auto source = web::ResolveRequestSource("127.0.0.1", whole.Request, trusted)) {
        in6_addr v6{};
        const auto address = platform::parseIpAddress(source->Address);
        check(address.has_value(), "the caller is an address");
        // Parsing and formatting again must give the same text, so a second spelling of one
        // address fails here.
        check(address && platform::formatIpAddress(*address) == source->Address,
              "the caller is named in the one form the log and the defences use");
        check(!source->TrustedProxy || web::IsTrustedProxy(source->Address, trusted),
              "only a trusted address is taken as a proxy");
        // inet_pton gives 1 only for IPv6 text. For IPv4 text the first operand already holds, and
        // v6 is not looked at.
        check(
            ::inet_pton(AF_INET6, source->Address.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6),
            "an IPv4 caller is named in IPv4 form, for the defences");
    }
    return 0;
}
