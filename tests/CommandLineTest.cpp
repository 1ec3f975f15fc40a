/*
 * Runs a table of templates through ExpandCommandLine and compares whole result strings, so both
 * the replaced numbers and the text left alone are checked.
 */
#include "nodes/CommandLine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using nodes::ExpandCommandLine;

namespace {

struct ExpandCase {
    const char* name;
    const char* templ;
    int node;
    int handle;
    const char* expected;
};

void PrintTo(const ExpandCase& c, std::ostream* out) {
    *out << c.name;
}

class ExpandCommandLineCases : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandCommandLineCases, ReplacesNodeThenHandle) {
    const ExpandCase& c = GetParam();
    // The handle goes before the node here, the reverse of their order in ExpandCase. Both are
    // ints, so a swap would still compile.
    EXPECT_EQ(ExpandCommandLine(c.templ, c.handle, c.node), c.expected);
}

// In "%%N" with node 12 the first percent sign has no n or h after it and stays, while the second
// begins a placeholder, which gives "%12".
INSTANTIATE_TEST_SUITE_P(
    Templates, ExpandCommandLineCases,
    testing::Values(
        ExpandCase{"BothCasesRestKeepsItsCase", "bbs.exe /N%N /H%h", 3, 312, "bbs.exe /N3 /H312"},
        ExpandCase{"LowerNodeUpperHandle", "Door -n%n -H%H", 3, 312, "Door -n3 -H312"},
        ExpandCase{"NoPlaceholderUnchanged", "BBS.exe /Quiet 100%", 3, 312, "BBS.exe /Quiet 100%"},
        ExpandCase{"DoublePercent", "%%N", 12, 5, "%12"},
        ExpandCase{"AdjacentNodes", "%N%N", 5, 9, "55"},
        ExpandCase{"EveryOccurrence", "%h %N %n %H", 2, 40, "40 2 2 40"},
        ExpandCase{"NodeWithoutLeadingZeros", "/N%N", 7, 4, "/N7"},
        ExpandCase{"LargestNode", "/N%N", 1024, 4, "/N1024"},
        ExpandCase{"LargeHandle", "/H%H", 1, 65537, "/H65537"},
        ExpandCase{"HandleNextToNodeLetter", "%H%N", 8, 6, "68"},
        ExpandCase{"Empty", "", 1, 4, ""}),
    [](const testing::TestParamInfo<ExpandCase>& info) { return info.param.name; });

}  // namespace
