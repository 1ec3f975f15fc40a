/*
 * Each case feeds a text to parseAddressList() and compares the networks taken, in file order, and
 * the numbers of the lines rejected. A bad line never stops the parse: it is counted and the next
 * one is read. Two further tests cover what is kept of bad lines, their text and how many of them.
 */
#include "platform/AddressList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Line numbers start at 1 and include blank and comment lines. A plain address is expected back as
// a network of its full length, /32 for IPv4 and /128 for IPv6.
struct ListCase {
    const char* name;
    std::string content;
    std::vector<std::string> networks;  // as IpNetwork::str() writes them
    std::vector<std::size_t> badLines;  // their numbers
};

class AddressListParse : public testing::TestWithParam<ListCase> {};

TEST_P(AddressListParse, TakesEntriesAndReportsBadLinesByNumber) {
    const platform::AddressList list = platform::parseAddressList(GetParam().content);
    std::vector<std::string> networks;
    for (const auto& network : list.networks) {
        // Compared as text, so the form matters as well: IPv6 written in capitals is expected back
        // in lower case.
        networks.push_back(network.str());
    }
    std::vector<std::size_t> bad;
    for (const auto& line : list.badLines) {
        bad.push_back(line.number);
    }
    EXPECT_EQ(networks, GetParam().networks);
    EXPECT_EQ(bad, GetParam().badLines);
    // The count is a field of its own because badLines stops growing at a cap while the count goes
    // on.
    EXPECT_EQ(list.badLineCount, GetParam().badLines.size());
}

// Two literals need care. The byte order mark is split from the digits after it, which would
// otherwise be read as part of the last hex escape. The text with a NUL passes its length, 11
// bytes for the first line and 10 for the second, because a string built from the literal alone
// would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Lists, AddressListParse,
    testing::Values(
        ListCase{"Empty", "", {}, {}},
        ListCase{"AddressAndNetwork",
                 "192.0.2.7\n198.51.100.0/24\n",
                 {"192.0.2.7/32", "198.51.100.0/24"},
                 {}},
        ListCase{"EdgesOfThePrefix",
                 "0.0.0.0/0\n255.255.255.255/32\n10.0.0.0/8\n",
                 {"0.0.0.0/0", "255.255.255.255/32", "10.0.0.0/8"},
                 {}},
        ListCase{"CommentsAndBlanks",
                 "# whole line\n\n   \n\t# indented comment\n203.0.113.5  # trailing\n"
                 "  203.0.113.64/26\t\n#\n",
                 {"203.0.113.5/32", "203.0.113.64/26"},
                 {}},
        ListCase{
            "CrLfAndNoLastLineEnd", "192.0.2.1\r\n192.0.2.2", {"192.0.2.1/32", "192.0.2.2/32"}, {}},
        ListCase{"ByteOrderMark",
                 "\xEF\xBB\xBF"
                 "192.0.2.1\n",
                 {"192.0.2.1/32"},
                 {}},
        ListCase{"LeadingZeroIsNoOctal", "010.0.0.1\n10.0.0.1\n", {"10.0.0.1/32"}, {1}},
        ListCase{"HostBitsBelowThePrefix",
                 "10.0.0.1/8\n1.2.3.4/0\n192.0.2.0/24\n",
                 {"192.0.2.0/24"},
                 {1, 2}},
        ListCase{"BadPrefixes",
                 "10.0.0.0/33\n10.0.0.0/08\n10.0.0.0/\n10.0.0.0/-1\n10.0.0.0/8/8\n",
                 {},
                 {1, 2, 3, 4, 5}},
        ListCase{"NoAddresses",
                 "256.1.1.1\n1.2.3\n1.2.3.4.5\nexample.org\n2001:db8:::1\n0x7f.0.0.1\n10.0.0.0 /8\n"
                 "1.2.3.4, 5.6.7.8\n; not a comment here\n",
                 {},
                 {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        ListCase{"Ipv6AddressesAndNetworks",
                 "2001:DB8::7\n2001:db8:1::/48 # a subscriber\n::1\n2001:db8::1/64\n[::1]\n",
                 {"2001:db8::7/128", "2001:db8:1::/48", "::1/128"},
                 {4, 5}},
        ListCase{"BadLineAmongGoodKeepsCounting",
                 "# head\n192.0.2.1\nnonsense\n\n192.0.2.2 # ok\n192.0.2.300\n",
                 {"192.0.2.1/32", "192.0.2.2/32"},
                 {3, 6}},
        ListCase{"NulByteMakesABadLine",
                 std::string("192.0.2.1\0\n192.0.2.2\n", 21),
                 {"192.0.2.2/32"},
                 {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddressList, KeepsTheTextOfABadLineWithoutItsLineEnd) {
    const auto list = platform::parseAddressList("192.0.2.1\r\n  10.0.0.1/8  # typo\r\n");
    ASSERT_EQ(list.badLines.size(), 1u);
    EXPECT_EQ(list.badLines[0].number, 2u);
    // Indentation and comment stay in the kept text, although the parser skips both in a good
    // line; just the carriage return and line feed are gone.
    EXPECT_EQ(list.badLines[0].text, "  10.0.0.1/8  # typo");
}

TEST(AddressList, KeepsTheFirstBadLinesAndCountsAll) {
    std::string garbage;
    for (int i = 0; i < 1000; ++i) {
        garbage += "x\n";
    }
    const auto list = platform::parseAddressList(garbage + "192.0.2.1\n");
    EXPECT_EQ(list.badLineCount, 1000u);
    ASSERT_EQ(list.badLines.size(), platform::AddressList::KeptBadLines);
    // The bad lines are numbered 1, 2, 3 and so on, so a last kept number equal to the cap means
    // that the earliest were kept, not the latest.
    EXPECT_EQ(list.badLines.back().number, platform::AddressList::KeptBadLines);
    // The one good entry follows 1000 bad lines, so reaching the cap must not end the parse.
    ASSERT_EQ(list.networks.size(), 1u);
}

}  // namespace
