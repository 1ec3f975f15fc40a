/*
 * Checks two steps towards starting a program: splitting a command line into words, and resolving
 * a word to a program file. The splitting cases need nothing but strings. Most lookup cases run
 * against a temporary directory tree and pass in the server's directory, the search path and the
 * current directory, so the real environment has no influence on them. The last three tests use
 * the short form of findProgram instead, which depends on this process's own location, current
 * directory and PATH.
 */
#include "platform/CommandWords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using platform::findProgram;
using platform::splitCommandWords;

namespace {

using Words = std::vector<std::string>;

struct SplitCase {
    const char* name;
    const char* line;
    std::optional<Words> words;  // nothing: the line must be refused
};

void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

class SplitCommandWords : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandWords, SplitsLikeAShellWithoutOne) {
    const SplitCase& c = GetParam();
    // An empty list and a refusal are different results: a blank line must give a list without
    // words, an unclosed quote must give no list at all.
    EXPECT_EQ(splitCommandWords(c.line), c.words) << "line: " << c.line;
}

// Quoted and bare parts that touch form one word: a, 'b c', "d e" and f become "ab cd ef". In "a\"
// the backslash turns the second quote into text, so the first is never closed and the line is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitCommandWords,
    testing::Values(
        SplitCase{"Empty", "", Words{}}, SplitCase{"OnlyBlanks", " \t\n ", Words{}},
        SplitCase{"PlainWords", "bbs /N3 /H312", Words{"bbs", "/N3", "/H312"}},
        SplitCase{"RunsOfBlanks", "  a \t b\n\nc  ", Words{"a", "b", "c"}},
        SplitCase{"SingleQuotesKeepBlanks", "run 'my bbs' x", Words{"run", "my bbs", "x"}},
        SplitCase{"SingleQuotesKeepBackslashes", R"('a\"b\\c')", Words{R"(a\"b\\c)"}},
        SplitCase{"DoubleQuotesKeepBlanks", "\"a  b\"", Words{"a  b"}},
        SplitCase{"DoubleQuoteEscapes", R"("\" \\ \$ \`")", Words{R"(" \ $ `)"}},
        SplitCase{"DoubleQuoteOtherBackslashStays", R"("C:\bbs\n")", Words{R"(C:\bbs\n)"}},
        SplitCase{"DoubleQuoteBackslashNewlineVanishes", "\"a\\\nb\"", Words{"ab"}},
        SplitCase{"SingleQuoteInsideDoubleQuotes", R"("it's")", Words{"it's"}},
        SplitCase{"DoubleQuoteInsideSingleQuotes", R"('say "hi"')", Words{R"(say "hi")"}},
        SplitCase{"BackslashEscapesBlank", R"(my\ bbs x)", Words{"my bbs", "x"}},
        SplitCase{"BackslashEscapesQuote", R"(\'a\")", Words{R"('a")"}},
        SplitCase{"BackslashEscapesBackslash", R"(a\\b)", Words{R"(a\b)"}},
        SplitCase{"BackslashNewlineJoins", "ab\\\ncd", Words{"abcd"}},
        SplitCase{"PartsJoinIntoOneWord", R"(a'b c'"d e"f)", Words{"ab cd ef"}},
        SplitCase{"EmptyQuotesGiveEmptyWords", R"(a '' "" b)", Words{"a", "", "", "b"}},
        SplitCase{"NoOperators", "a|b ; c > d & e", Words{"a|b", ";", "c", ">", "d", "&", "e"}},
        SplitCase{"NoExpansionOrGlobbing", "$HOME ~ *.exe `x` $(y)",
                  Words{"$HOME", "~", "*.exe", "`x`", "$(y)"}},
        SplitCase{"HashIsNoComment", "bbs #1", Words{"bbs", "#1"}},
        SplitCase{"UnbalancedSingleQuote", "bbs 'node", std::nullopt},
        SplitCase{"UnbalancedDoubleQuote", "bbs \"node", std::nullopt},
        SplitCase{"EscapedClosingDoubleQuote", R"("a\")", std::nullopt},
        SplitCase{"TrailingLoneBackslash", "bbs \\", std::nullopt},
        SplitCase{"EscapedBackslashAtEnd", R"(bbs \\)", Words{"bbs", "\\"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// A small tree of directories with programs, some of them unusable.
class FindProgram : public testing::Test {
protected:
    // GoogleTest calls this once for FindProgram and once for the suite made from
    // FindProgramCases, so each gets a fresh tree. The same file name in several directories shows
    // which directory wins, and a name found only under cwd shows whether a bare word is looked up
    // there.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/CommandWordsTest.XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* dir : {"own", "path1", "path2", "cwd", "cwd/sub"}) {
            std::filesystem::create_directories(root_ / dir);
        }
        program("own/beside");
        program("own/everywhere");
        program("path1/everywhere");
        program("path1/onpath");
        program("path2/onpath");
        program("path2/later");
        program("path1/later", 0644);  // not executable: skipped
        std::filesystem::create_directories(root_ / "path1/adir");
        program("path2/adir");  // a directory of that name comes first and is skipped
        program("cwd/here");
        program("cwd/sub/deeper");
        program("cwd/plain", 0644);
        // Unusable in both directories, so that the lookup has to choose which file to report: the
        // first, in path1.
        program("path1/unusable", 0644);
        program("path2/unusable", 0644);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

    // The directory must exist already, since opening a stream does not create it. The temporary
    // stream is closed at the end of its statement, and chmod then sets the mode regardless of the
    // umask.
    static void program(const char* relative, mode_t mode = 0755) {
        const std::filesystem::path file = root_ / relative;
        std::ofstream(file) << "#!/bin/sh\n";
        ::chmod(file.c_str(), mode);
    }

    // Joining does not normalise, so at("cwd/./here") keeps its "./" and can be compared with a
    // lookup result character by character.
    static std::string at(const std::string& relative) { return (root_ / relative).string(); }

    // Static because the suite-wide set-up and tear-down are static. FindProgramCases shares this
    // member, which holds the tree of whichever suite is running.
    static inline std::filesystem::path root_;
};

using Problem = platform::ProgramLookup::Problem;

struct LookupCase {
    const char* name;
    const char* word;
    const char* found;  // relative to the tree, or nullptr for not found
    Problem problem;
    const char* unusable = nullptr;  // the file that is no program, relative to the tree
};

void PrintTo(const LookupCase& c, std::ostream* out) {
    *out << c.name;
}

// FindProgram is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class FindProgramCases : public FindProgram, public testing::WithParamInterface<LookupCase> {};

TEST_P(FindProgramCases, LooksBesideUsThenOnPathNeverHere) {
    const LookupCase& c = GetParam();
    // Empty and relative PATH entries would name the current directory.
    const std::string searchPath = "::.:cwd:" + at("path1") + "::" + at("path2") + "/:";
    const auto found = findProgram(c.word, at("own"), searchPath, at("cwd"));
    if (c.found == nullptr) {
        EXPECT_EQ(found, std::nullopt) << c.word;
    } else {
        // The path2 entry ends in a slash, yet "later" must come back as path2/later with a single
        // one.
        EXPECT_EQ(found, std::optional<std::string>(at(c.found))) << c.word;
    }
    const platform::ProgramLookup lookup =
        platform::lookUpProgram(c.word, at("own"), searchPath, at("cwd"));
    EXPECT_EQ(lookup.path, found);
    EXPECT_EQ(lookup.problem, c.problem);
    // A skipped file is reported only if the whole lookup fails: "later" passes over path1/later,
    // but is found in path2 and so expects an empty string here.
    EXPECT_EQ(lookup.unusable, c.unusable != nullptr ? at(c.unusable) : "");
}

// Where it looked is what a sysop needs when nothing is found.
TEST_F(FindProgram, SaysWhereItLooked) {
    const std::string searchPath = "::.:" + at("path1") + ":" + at("path2") + "/";
    // Empty and "." entries are left out, and path2 is listed with the slash it was given.
    EXPECT_EQ(platform::lookUpProgram("nowhere", at("own"), searchPath, at("cwd")).lookedIn,
              (Words{at("own"), at("path1"), at("path2") + "/"}));
    // The search stops at the first hit, in path1, so path2 is not listed.
    EXPECT_EQ(platform::lookUpProgram("onpath", at("own"), searchPath, at("cwd")).lookedIn,
              (Words{at("own"), at("path1")}));
    // A word with a slash has just one candidate, so the full path of that file is listed instead
    // of directories.
    EXPECT_EQ(platform::lookUpProgram("sub/none", at("own"), searchPath, at("cwd")).lookedIn,
              Words{at("cwd/sub/none")});
}

// A PATH that repeats a directory, or names ours, is searched once per directory.
TEST_F(FindProgram, LooksInEachDirectoryOnce) {
    // Five entries name three directories. Trailing slashes must not make a directory count as
    // new, and ours stays first although PATH names it second.
    const std::string searchPath = at("path1") + ":" + at("own") + "/:" + at("path2") + ":" +
                                   at("path1") + "//:" + at("path2");
    EXPECT_EQ(platform::lookUpProgram("nowhere", at("own"), searchPath, at("cwd")).lookedIn,
              (Words{at("own"), at("path1"), at("path2")}));
}

// "x/onpath" is tried only below the current directory and is not found, although path1 holds an
// onpath. "./sub" exists but is a directory, so it counts as not executable rather than not found.
INSTANTIATE_TEST_SUITE_P(
    Words, FindProgramCases,
    testing::Values(
        LookupCase{"BesideTheServer", "beside", "own/beside", Problem::None},
        LookupCase{"BesideTheServerBeforePath", "everywhere", "own/everywhere", Problem::None},
        LookupCase{"FirstPathEntryWins", "onpath", "path1/onpath", Problem::None},
        LookupCase{"NonExecutableIsSkipped", "later", "path2/later", Problem::None},
        LookupCase{"DirectoryIsSkipped", "adir", "path2/adir", Problem::None},
        LookupCase{"OnlyNonExecutables", "unusable", nullptr, Problem::NotExecutable,
                   "path1/unusable"},
        LookupCase{"NeverInTheCurrentDirectory", "here", nullptr, Problem::NotFound},
        LookupCase{"Missing", "nowhere", nullptr, Problem::NotFound},
        LookupCase{"EmptyWord", "", nullptr, Problem::NotFound},
        LookupCase{"DotSlashIsTheCurrentDirectory", "./here", "cwd/./here", Problem::None},
        LookupCase{"RelativePathWithSlash", "sub/deeper", "cwd/sub/deeper", Problem::None},
        LookupCase{"RelativePathGoingUp", "../own/beside", "cwd/../own/beside", Problem::None},
        LookupCase{"RelativeNonExecutable", "./plain", nullptr, Problem::NotExecutable,
                   "cwd/./plain"},
        LookupCase{"RelativeMissing", "./nowhere", nullptr, Problem::NotFound},
        LookupCase{"RelativeDirectory", "./sub", nullptr, Problem::NotExecutable, "cwd/./sub"},
        LookupCase{"PathWithSlashIsNotSearched", "x/onpath", nullptr, Problem::NotFound}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

TEST_F(FindProgram, AbsolutePathIsTakenAsItStands) {
    // The search path holds just path1, which has an onpath of its own; the absolute path must
    // still lead to the one in path2.
    EXPECT_EQ(findProgram(at("path2/onpath"), at("own"), at("path1"), at("cwd")),
              std::optional<std::string>(at("path2/onpath")));
    EXPECT_EQ(findProgram(at("path1/later"), at("own"), at("path1"), at("cwd")), std::nullopt);
}

TEST(FindProgramHere, BareNameIsFoundBesideTheRunningProgram) {
    // This test program's own file sits in its directory, whatever PATH says.
    const std::string own = platform::ownProgramDirectory();
    ASSERT_FALSE(own.empty());
    // The expected file name is that of this test binary, so the test depends on the program being
    // built under this name.
    EXPECT_EQ(findProgram("CommandWordsTest"),
              std::optional<std::string>(own + "/CommandWordsTest"));
}

TEST(FindProgramHere, RelativePathIsMadeAbsoluteFromTheCurrentDirectory) {
    const std::string own = platform::ownProgramDirectory();
    // This changes the directory of the whole process and is not undone. The tree tests do not
    // notice, as they use absolute paths and pass in their own current directory.
    ASSERT_EQ(::chdir(own.c_str()), 0);
    EXPECT_EQ(findProgram("./CommandWordsTest"),
              std::optional<std::string>(own + "/./CommandWordsTest"));
}

TEST(FindProgramHere, BareNameIsFoundOnPath) {
    // If nothing is found, index 0 of the empty string is the terminating zero character, so the
    // comparison fails cleanly.
    EXPECT_EQ(findProgram("sh").value_or("")[0], '/');
}

}  // namespace
