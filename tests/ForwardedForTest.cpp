/*
 * Checks how a caller's address is worked out when requests may come through proxies. Each row's
 * peer address and X-Forwarded-For values go to web::ResolveRequestSource with the Trusted
 * networks; the address and two flags that come back are compared, or no result is expected. A
 * last test asks web::IsTrustedProxy about addresses at the edges of the same networks.
 */
#include "web/ForwardedFor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A row without a caller expects an empty result; the two flags are then not compared and stay at
// their defaults.
struct ForwardCase {
    const char* name;
    const char* peer;
    std::vector<std::string> fields;    // X-Forwarded-For values, in order
    std::optional<std::string> caller;  // nothing: the request is refused (400)
    // Set when the address came from the header; ProxysOwnRequest has no header, so it stays false
    // there.
    bool viaProxy = false;
    bool trustedProxy = false;
};

// Trusted: one proxy host and a proxy network.
const std::vector<platform::IpNetwork> Trusted = {*platform::parseIpNetwork("127.0.0.3"),
                                                  *platform::parseIpNetwork("10.8.0.0/16")};

class ForwardedFor : public testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardedFor, TheCallerIsTheRightmostAddressNoTrustedProxyWrote) {
    web::THttpRequest request;
    for (const std::string& value : GetParam().fields) {
        request.Fields.push_back({"x-forwarded-for", value});
    }
    const auto source = web::ResolveRequestSource(GetParam().peer, request, Trusted);
    // Has to end the test on a mismatch, because the checks below dereference caller, which is
    // empty in a refusal row.
    ASSERT_EQ(source.has_value(), GetParam().caller.has_value());
    if (source) {
        EXPECT_EQ(source->Address, *GetParam().caller);
        EXPECT_EQ(source->ViaProxy, GetParam().viaProxy);
        EXPECT_EQ(source->TrustedProxy, GetParam().trustedProxy);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardedFor,
    testing::Values(
        ForwardCase{"UntrustedPeerIsBelievedAlone", "192.0.2.7", {"203.0.113.9"}, "192.0.2.7"},
        ForwardCase{"UntrustedPeerMayWriteAnything", "192.0.2.7", {"not an address"}, "192.0.2.7"},
        ForwardCase{"ProxyNamesTheCaller", "127.0.0.3", {"203.0.113.9"}, "203.0.113.9", true},
        ForwardCase{"ForgedLeftEntryIsPassedOver",
                    "127.0.0.3",
                    {"6.6.6.6, 203.0.113.9"},
                    "203.0.113.9",
                    true},
        ForwardCase{"ChainOfTrustedProxies",
                    "127.0.0.3",
                    {"203.0.113.9, 10.8.1.2", "10.8.3.4"},
                    "203.0.113.9",
                    true},
        ForwardCase{
            "EveryEntryTrusted", "127.0.0.3", {"10.8.0.1, 10.8.0.2"}, "10.8.0.1", true, true},
        ForwardCase{"ProxysOwnRequest", "127.0.0.3", {}, "127.0.0.3", false, true},
        ForwardCase{"IPv6Caller", "10.8.0.9", {"2001:DB8::0:1"}, "2001:db8::1", true},
        // A dual-stack proxy writes IPv4 callers so; the defences must see IPv4.
        ForwardCase{"MappedIPv4Caller", "127.0.0.3", {"::FFFF:203.0.113.9"}, "203.0.113.9", true},
        ForwardCase{"MappedTrustedProxyPassedOver",
                    "127.0.0.3",
                    {"203.0.113.9, ::ffff:10.8.1.2"},
                    "203.0.113.9",
                    true},
        ForwardCase{"CanonicalForm", "127.0.0.3", {" \t203.0.113.9 "}, "203.0.113.9", true},
        ForwardCase{"LeadingZeroRefused", "127.0.0.3", {"203.0.113.09"}, std::nullopt},
        ForwardCase{"PortRefused", "127.0.0.3", {"203.0.113.9:4711"}, std::nullopt},
        ForwardCase{"NameRefused", "127.0.0.3", {"unknown"}, std::nullopt},
        ForwardCase{"EmptyEntryRefused", "127.0.0.3", {"203.0.113.9,,10.8.0.1"}, std::nullopt},
        ForwardCase{"EmptyFieldRefused", "127.0.0.3", {""}, std::nullopt},
        ForwardCase{"GarbageLeftOfGoodRefused", "127.0.0.3", {"x, 203.0.113.9"}, std::nullopt}),
    [](const testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

TEST(TrustedProxies, NetworksContainTheirAddressesOnly) {
    EXPECT_TRUE(web::IsTrustedProxy("10.8.255.255", Trusted));
    EXPECT_FALSE(web::IsTrustedProxy("10.9.0.0", Trusted));
    EXPECT_FALSE(web::IsTrustedProxy("127.0.0.4", Trusted));
    EXPECT_FALSE(web::IsTrustedProxy("::1", Trusted));
}

}  // namespace
