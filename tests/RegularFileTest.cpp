/*
 * Checks what platform::readRegularFile makes of the things that can stand at a path: files up to
 * and past a size bound, links, a directory, a FIFO, a device and paths that lead nowhere. One
 * test body runs over a table of cases: the case builds its object in a temporary directory, and
 * the body reads the path it returns and compares state, problem text and bytes. A second test
 * reads a /proc file with the default bound.
 */
#include "platform/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "TestSupport.h"

namespace {

using State = platform::RegularFileContent::State;
using testing_support::TemporaryDirectory;
using testing_support::WriteBytes;

struct FileCase {
    const char* name;
    // Makes the thing to read in the directory; returns its path.
    std::function<std::string(const std::filesystem::path&)> make;
    State state;
    const char* problem;  // regularFileProblem, with a bound of 16 bytes
    // Stays empty in the cases that fail, which also checks that a refused read hands over no
    // partial content, such as the first 16 of 17 bytes.
    const char* bytes = "";
};

class ReadRegularFile : public testing::TestWithParam<FileCase> {};

TEST_P(ReadRegularFile, ReadsOnlyRegularFilesWithinTheBound) {
    // Made anew for each case, so the makers can reuse names such as list and link; create_symlink
    // would throw if the link were already there.
    TemporaryDirectory dir;
    const std::string path = GetParam().make(dir.path());
    const auto content = platform::readRegularFile(path, 16);
    EXPECT_EQ(content.state, GetParam().state);
    // The bound is passed again because the text names it. For a successful read the text is
    // empty.
    EXPECT_EQ(platform::regularFileProblem(content, 16), GetParam().problem);
    EXPECT_EQ(content.bytes, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadRegularFile,
    testing::Values(FileCase{"Regular",
                             [](const auto& dir) {
                                 WriteBytes((dir / "list").string(), "192.0.2.1\n");
                                 return (dir / "list").string();
                             },
                             State::Read, "", "192.0.2.1\n"},
                    FileCase{"ThroughASymbolicLink",
                             [](const auto& dir) {
                                 WriteBytes((dir / "list").string(), "192.0.2.1\n");
                                 // The target comes first, then the link. The read has to follow
                                 // the link and judge the file behind it.
                                 std::filesystem::create_symlink(dir / "list", dir / "link");
                                 return (dir / "link").string();
                             },
                             State::Read, "", "192.0.2.1\n"},
                    FileCase{"AtTheBound",
                             [](const auto& dir) {
                                 // 10 bytes for the address line and 6 for the second make exactly
                                 // 16, so the bound itself still counts as within.
                                 WriteBytes((dir / "list").string(), "192.0.2.1\n#####\n");
                                 return (dir / "list").string();
                             },
                             State::Read, "", "192.0.2.1\n#####\n"},
                    FileCase{"OverTheBound",
                             [](const auto& dir) {
                                 // One byte past the bound is enough for a refusal.
                                 WriteBytes((dir / "list").string(), std::string(17, '#'));
                                 return (dir / "list").string();
                             },
                             State::TooLarge, "larger than 16 bytes"},
                    FileCase{"Missing", [](const auto& dir) { return (dir / "none").string(); },
                             State::Missing, "No such file or directory"},
                    FileCase{"FileOnTheWay",
                             [](const auto& dir) {
                                 WriteBytes((dir / "file").string(), "x");
                                 // Goes through a regular file as if it were a directory. The
                                 // state is the same as for an absent name; only the system's
                                 // error text tells the two apart.
                                 return (dir / "file" / "list").string();
                             },
                             State::Missing, "Not a directory"},
                    FileCase{"Directory", [](const auto& dir) { return dir.string(); },
                             State::NotRegular, "not a regular file"},
                    FileCase{"FifoNobodyWrites",
                             [](const auto& dir) {
                                 ::mkfifo((dir / "fifo").c_str(), 0600);
                                 // A plain blocking open for reading waits until a writer comes,
                                 // and none does here, so a reader that opened it that way would
                                 // hang the test.
                                 return (dir / "fifo").string();
                             },
                             State::NotRegular, "not a regular file"},
                    FileCase{"EndlessDevice", [](const auto&) { return std::string("/dev/zero"); },
                             State::NotRegular, "not a regular file"},
                    FileCase{"DanglingLink",
                             [](const auto& dir) {
                                 // Creating a link does not check its target, so this succeeds;
                                 // following it later is what fails.
                                 std::filesystem::create_symlink(dir / "gone", dir / "link");
                                 return (dir / "link").string();
                             },
                             State::Missing, "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Some distributions' /proc files report a size of 0 and still have content.
TEST(RegularFile, ReadsPastASizeOfZero) {
    const auto content = platform::readRegularFile("/proc/self/status");
    ASSERT_EQ(content.state, State::Read);
    EXPECT_NE(content.bytes.find("Name:"), std::string::npos);
}

}  // namespace
