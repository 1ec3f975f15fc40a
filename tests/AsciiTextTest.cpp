/*
 * Rows of strings drive parameterised tests of two ASCII text helpers, one comparing a pair with
 * letter case ignored and one taking blanks off both ends. Each row runs as a test of its own, so
 * a failure points at a single pair or text.
 */
#include "platform/AsciiText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CaseFoldCase {
    std::string a;
    std::string b;
    bool equal;
};

class AsciiCaseFold : public testing::TestWithParam<CaseFoldCase> {};

TEST_P(AsciiCaseFold, FoldsOnlyAsciiLetters) {
    // The comparison must be symmetric, so each pair is asked both ways round.
    EXPECT_EQ(platform::equalsIgnoringAsciiCase(GetParam().a, GetParam().b), GetParam().equal);
    EXPECT_EQ(platform::equalsIgnoringAsciiCase(GetParam().b, GetParam().a), GetParam().equal);
}

// '@' and '`' differ by 0x20 just as 'A' and 'a' do, so folding without a range check would call
// them equal. The explicit length 3 keeps the zero byte and the letter after it.
INSTANTIATE_TEST_SUITE_P(
    Pairs, AsciiCaseFold,
    testing::Values(CaseFoldCase{"Config", "cONFIG", true}, CaseFoldCase{"", "", true},
                    CaseFoldCase{"Upgrade", "upgrade ", false}, CaseFoldCase{"a", "b", false},
                    // '@' and '`' sit beside 'A' and 'a'; '[' beside 'Z'.
                    CaseFoldCase{"@", "`", false}, CaseFoldCase{"[", "{", false},
                    // Latin-1 and UTF-8 bytes are never folded.
                    CaseFoldCase{"\xC9", "\xE9", false},
                    CaseFoldCase{"\xC3\x89", "\xC3\xA9", false},
                    CaseFoldCase{std::string("a\0b", 3), std::string("A\0B", 3), true}));

struct TrimCase {
    std::string text;
    std::string trimmed;
};

class BlankTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(BlankTrim, TakesSpacesAndTabsOffBothEnds) {
    EXPECT_EQ(platform::trimBlanks(GetParam().text), GetParam().trimmed);
}

// Inner blanks stay, and a vertical tab stops the trimming.
INSTANTIATE_TEST_SUITE_P(Texts, BlankTrim,
                         testing::Values(TrimCase{"", ""}, TrimCase{" \t ", ""},
                                         TrimCase{" a b\t", "a b"}, TrimCase{"a", "a"},
                                         // Line ends and other controls are content.
                                         TrimCase{"\r a \n", "\r a \n"},
                                         TrimCase{"\t\va\v", "\va\v"}));

}  // namespace
