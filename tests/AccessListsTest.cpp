/*
 * These tests write block and allow files into a temporary directory, load them through
 * TAccessLists and compare its answers and log lines with what the files say. The block list is
 * asked first and wins over the allow list. A file that cannot be read counts as a list of nobody
 * at start, but leaves the earlier list in force on a reload. The parameterised suite runs both of
 * those rules against each way a file can be unreadable.
 */
#include "nodes/AccessLists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "LogCapture.h"
#include "TestSupport.h"
#include "platform/IpNetwork.h"
#include "platform/ProfileFile.h"

namespace {

using nodes::TAccessLists;
using TAnswer = TAccessLists::TAnswer;
using testing_support::LogCapture;
using testing_support::TemporaryDirectory;
using testing_support::WriteBytes;

platform::IpAddress Ip(const char* Text) {
    // The result is dereferenced unchecked, so the text has to be a valid address.
    return *platform::parseIpAddress(Text);
}

class AccessListsTest : public testing::Test {
protected:
    std::string Path(const char* Name) const { return (FDir.path() / Name).string(); }
    std::string Log() { return LogCapture::instance().since(FMark); }

    TemporaryDirectory FDir;
    // Taken as the fixture is built, so that Log() leaves out what earlier tests wrote to the
    // shared capture.
    std::size_t FMark = LogCapture::instance().mark();
};

TEST_F(AccessListsTest, BlockAndAllowByNetwork) {
    WriteBytes(Path("block"), "192.0.2.0/28\n198.51.100.7\n");
    WriteBytes(Path("allow"), "192.0.2.0/24\n198.51.100.0/24\n");
    TAccessLists Lists(Path("block"), Path("allow"));
    Lists.LoadAll();
    // The /28 spans last octets 0 to 15, so 15 is the last one blocked and 16 is left to the allow
    // list's /24.
    EXPECT_EQ(Lists.Check(Ip("192.0.2.15")), TAnswer::Blocked);
    EXPECT_EQ(Lists.Check(Ip("192.0.2.16")), TAnswer::Admitted);
    EXPECT_EQ(Lists.Check(Ip("198.51.100.7")), TAnswer::Blocked);  // blocked though allowed
    EXPECT_EQ(Lists.Check(Ip("198.51.100.8")), TAnswer::Admitted);
    EXPECT_EQ(Lists.Check(Ip("203.0.113.1")), TAnswer::NotAllowed);
    const std::string log = Log();
    EXPECT_NE(log.find("list-loaded path=\"" + Path("block") + "\" entries=2 bad=0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("list-loaded path=\"" + Path("allow") + "\" entries=2 bad=0\n"),
              std::string::npos)
        << log;
}

TEST_F(AccessListsTest, ABlockListAloneAdmitsEveryoneElse) {
    // A /1 covers first octets 0 to 127, so the two addresses checked below lie on either side of
    // its edge.
    WriteBytes(Path("block"), "0.0.0.0/1\n");
    TAccessLists Lists(Path("block"), "");
    Lists.LoadAll();
    EXPECT_EQ(Lists.Check(Ip("127.0.0.1")), TAnswer::Blocked);
    EXPECT_EQ(Lists.Check(Ip("128.0.0.1")), TAnswer::Admitted);
    EXPECT_EQ(Lists.Paths(), std::vector<std::string>{Path("block")});
}

TEST_F(AccessListsTest, BadLinesAreLoggedByNumberAndSkipped) {
    WriteBytes(Path("block"), "# mine\n192.0.2.1\n010.0.0.1\n\n10.0.0.1/8 # typo\n192.0.2.2\n");
    TAccessLists Lists(Path("block"), "");
    Lists.LoadAll();
    EXPECT_EQ(Lists.Check(Ip("192.0.2.2")), TAnswer::Blocked);
    // This address would match either bad line if it were read leniently, so admitting it shows
    // that both were dropped whole.
    EXPECT_EQ(Lists.Check(Ip("10.0.0.1")), TAnswer::Admitted);
    const std::string log = Log();
    const std::string path = "path=\"" + Path("block") + "\"";
    EXPECT_NE(log.find("list-bad-line " + path + " line=3 text=\"010.0.0.1\"\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("list-bad-line " + path + " line=5 text=\"10.0.0.1/8 # typo\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("list-loaded " + path + " entries=2 bad=2\n"), std::string::npos) << log;
}

// Make puts something that cannot be read as a list at the path, or nothing at all for the missing
// file; Error is the exact text expected in the log.
struct TUnreadableCase {
    const char* Name;
    void (*Make)(const std::string& Path);
    const char* Error;
};

class AccessListsUnreadable : public AccessListsTest,
                              public testing::WithParamInterface<TUnreadableCase> {};

TEST_P(AccessListsUnreadable, AtStartAnAllowListAdmitsNoOneAndABlockListBlocksNoOne) {
    GetParam().Make(Path("allow"));
    GetParam().Make(Path("block"));
    TAccessLists Lists(Path("block"), Path("allow"));
    Lists.LoadAll();
    EXPECT_EQ(Lists.Check(Ip("127.0.0.1")), TAnswer::NotAllowed);
    // A second object without the allow list is needed, because the first one refuses everyone and
    // so cannot show what the block list does.
    TAccessLists BlockOnly(Path("block"), "");
    BlockOnly.LoadAll();
    EXPECT_EQ(BlockOnly.Check(Ip("127.0.0.1")), TAnswer::Admitted);
    const std::string log = Log();
    EXPECT_NE(log.find("list-unreadable path=\"" + Path("allow") + "\" error=\"" +
                       GetParam().Error + "\"\n"),
              std::string::npos)
        << log;
}

TEST_P(AccessListsUnreadable, OnReloadTheLastListStays) {
    WriteBytes(Path("block"), "192.0.2.1\n");
    WriteBytes(Path("allow"), "192.0.2.0/24\n");
    TAccessLists Lists(Path("block"), Path("allow"));
    Lists.LoadAll();
    // The good files go first: a directory or a fifo cannot be made where a file already stands,
    // and the missing case needs the path empty.
    std::filesystem::remove(Path("block"));
    std::filesystem::remove(Path("allow"));
    GetParam().Make(Path("block"));
    GetParam().Make(Path("allow"));
    Lists.Reload(Path("block"));
    Lists.Reload(Path("allow"));
    // Each answer would change if a list were lost: without the block list the first address would
    // be admitted, with an emptied allow list the second would be refused, and with no allow list
    // in force the third would be admitted.
    EXPECT_EQ(Lists.Check(Ip("192.0.2.1")), TAnswer::Blocked);
    EXPECT_EQ(Lists.Check(Ip("192.0.2.2")), TAnswer::Admitted);
    EXPECT_EQ(Lists.Check(Ip("198.51.100.1")), TAnswer::NotAllowed);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AccessListsUnreadable,
    testing::Values(
        TUnreadableCase{"Missing", [](const std::string&) {}, "no such file"},
        TUnreadableCase{"Directory",
                        [](const std::string& Path) { std::filesystem::create_directory(Path); },
                        "not a regular file"},
        TUnreadableCase{"Fifo", [](const std::string& Path) { ::mkfifo(Path.c_str(), 0600); },
                        "not a regular file"},
        TUnreadableCase{"TooLarge",
                        [](const std::string& Path) {
                            // The file has to exist before it can be resized. Growing it to one
                            // byte past the limit of 16777216 spares writing that much content.
                            WriteBytes(Path, "");
                            std::filesystem::resize_file(Path, platform::MaxProfileFileBytes + 1);
                        },
                        "larger than 16777216 bytes"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(AccessListsTest, AReloadTakesTheNewListAndOnlyItsOwnFile) {
    WriteBytes(Path("block"), "192.0.2.1\n");
    TAccessLists Lists(Path("block"), "");
    Lists.LoadAll();
    WriteBytes(Path("block"), "192.0.2.2\n");
    // The block file has already changed on disk, but a reload named for another path must not
    // pick that up.
    Lists.Reload(Path("other"));
    EXPECT_EQ(Lists.Check(Ip("192.0.2.1")), TAnswer::Blocked);
    Lists.Reload(Path("block"));
    EXPECT_EQ(Lists.Check(Ip("192.0.2.1")), TAnswer::Admitted);
    EXPECT_EQ(Lists.Check(Ip("192.0.2.2")), TAnswer::Blocked);
    // An empty file is a list that names nobody, not an unreadable one.
    WriteBytes(Path("block"), "");
    Lists.Reload(Path("block"));
    EXPECT_EQ(Lists.Check(Ip("192.0.2.2")), TAnswer::Admitted);
}

}  // namespace
