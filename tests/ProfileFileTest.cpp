/*
 * Checks the reading and writing of an INI file on a real file system: which bytes count as
 * sections, keys and values, which bytes a write may change, and how the new text takes the place
 * of the old. The tests put bytes into a directory of their own, run a ProfileFile on a path in it
 * and compare the raw bytes, the names left in the directory and, where it matters, the mode or
 * the inode. Cases that need a right or a file system feature the machine does not give are
 * skipped.
 */
#include "platform/ProfileFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using platform::ProfileFile;

using testing_support::CaseName;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

// The iterator leaves out only the entries "." and "..", so a temporary file left behind by a
// write shows up here even if its name starts with a dot.
std::set<std::string> Names(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Tells a rewrite from a replacement: the same number before and after a write means that the old
// file was written in place.
ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// Sets or clears the immutable attribute; root ignores file modes, not this.
using testing_support::SetImmutable;

// A directory of its own per test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp puts the real name over the six X in the string it is given, so pattern must be
        // writable and holds the directory's path afterwards. If that fails, path_ stays empty.
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/profile-XXXXXX";
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempDir() {
        // Must come before the removal: an immutable file cannot be deleted, and nothing can be
        // deleted from an immutable directory. The directory's mode is restored for the same
        // reason, as lock may have taken its write permission away.
        for (const std::string& locked : locked_) {
            SetImmutable(locked, false);
        }
        ::chmod(path_.c_str(), 0700);
        // With an error_code remove_all reports a failure there and does not throw a
        // filesystem_error, which must not leave a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Makes path refuse writes from this process, if this process can be
    // refused at all; the flag comes off again however the test ends.
    bool lock(const std::string& path) {
        // For an ordinary user the mode is enough. 0555 lets a directory be listed and searched
        // while no name in it can be added, removed or renamed; 0444 stops writes to a file but
        // not its replacement by rename.
        if (::geteuid() != 0) {
            return ::chmod(path.c_str(), std::filesystem::is_directory(path) ? 0555 : 0444) == 0;
        }
        // Root is not held back by file modes, so it needs the immutable attribute. False means
        // that the attribute could not be set here, and the caller has to skip or find another
        // way.
        if (!SetImmutable(path, true)) {
            return false;
        }
        // Noted only once the attribute is set, so the destructor clears it just where it was put.
        locked_.push_back(path);
        return true;
    }

private:
    std::string path_;
    std::vector<std::string> locked_;
};

struct IntegerCase {
    const char* text;
    // Nothing means that the text is not a whole number. A number out of range is still a number
    // and has an expected value.
    std::optional<int> expected;
};

class ParseIntegerTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(ParseIntegerTest, TakesWholeDecimalNumbersOnly) {
    EXPECT_EQ(platform::parseProfileInteger(GetParam().text), GetParam().expected);
}

// Blanks around the number are dropped and one sign is taken, but a character left over spoils the
// whole text: "12a" gives nothing, not 12. Leading zeros do not mean octal, so "007" is 7. Numbers
// out of range stop at the nearest end: 99999999999 gives INT_MAX and -99999999999 gives INT_MIN.
INSTANTIATE_TEST_SUITE_P(
    Profile, ParseIntegerTest,
    testing::Values(IntegerCase{"23", 23}, IntegerCase{"0", 0}, IntegerCase{"-5", -5},
                    IntegerCase{"+7", 7}, IntegerCase{"007", 7}, IntegerCase{" 42\t", 42},
                    IntegerCase{"2147483647", INT_MAX}, IntegerCase{"-2147483648", INT_MIN},
                    IntegerCase{"99999999999", INT_MAX}, IntegerCase{"-99999999999", INT_MIN},
                    IntegerCase{"", std::nullopt}, IntegerCase{"abc", std::nullopt},
                    IntegerCase{"-", std::nullopt}, IntegerCase{"12a", std::nullopt},
                    IntegerCase{"1 2", std::nullopt}, IntegerCase{"0x10", std::nullopt},
                    IntegerCase{"1.5", std::nullopt}, IntegerCase{"--1", std::nullopt}),
    [](const auto& info) { return CaseName(info.param.text, info.index); });

struct ReadCase {
    const char* name;
    const char* content;
    const char* section;
    const char* key;
    // Nothing means that the key is not found and the default comes back. An empty string is a key
    // that is found and has an empty value.
    std::optional<std::string> expected;
};

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, FindsTheValueOfTheFirstMatchingKey) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    WriteBytes(path, GetParam().content);
    ProfileFile file(path);
    // None of the cases has this default as a value, so a key that is not found cannot be mistaken
    // for one that is.
    EXPECT_EQ(file.readString(GetParam().section, GetParam().key, "<default>"),
              GetParam().expected.value_or("<default>"));
}

// Only the first section of a name is searched: with two [config] sections and the port in the
// second, the default comes back. CR alone ends a line only where the file has no LF; beside LF it
// is part of the value, as in "a\rb". A byte order mark is skipped at the very start alone.
// Further down it belongs to its line, so the [config] behind it does not count as a section and
// its port is not found.
INSTANTIATE_TEST_SUITE_P(
    Profile, ReadTest,
    testing::Values(
        ReadCase{"CrLf", "[config]\r\nport=80\r\n", "config", "port", "80"},
        ReadCase{"LfOnly", "[config]\nport=80\n", "config", "port", "80"},
        ReadCase{"NoFinalLineEnd", "[config]\r\nport=80", "config", "port", "80"},
        // As old Mac editors write them: lines that end with CR alone.
        ReadCase{"CrOnly", "[other]\rport=1\r[config]\rmaxconn=4\rport=80\r", "config", "port",
                 "80"},
        ReadCase{"CrOnlyUnended", "[config]\rport=80", "config", "port", "80"},
        // With LF line ends, a lone CR is part of its line.
        ReadCase{"LoneCrAmongLfLines", "[config]\r\ncommandline=a\rb\r\n", "config", "commandline",
                 "a\rb"},
        ReadCase{"NamesIgnoreCase", "[CoNfIg]\r\nPORT=80\r\n", "config", "port", "80"},
        ReadCase{"BlanksAroundNamesAndValue", " [ config ] \r\n\tport = 80 \r\n", "config", "port",
                 "80"},
        ReadCase{"BlanksInsideValueKept", "[config]\r\nworkingdir=/srv/my bbs\r\n", "config",
                 "workingdir", "/srv/my bbs"},
        ReadCase{"EqualsInValue", "[config]\r\ncommandline=door --x=1 %N\r\n", "config",
                 "commandline", "door --x=1 %N"},
        ReadCase{"QuotesKept", "[config]\r\ncommandline=\"a b\"\r\n", "config", "commandline",
                 "\"a b\""},
        ReadCase{"EmptyValue", "[config]\r\nworkingdir=\r\n", "config", "workingdir", ""},
        ReadCase{"FirstOfRepeatedKeys", "[config]\r\nport=1\r\nport=2\r\n", "config", "port", "1"},
        ReadCase{"FirstOfRepeatedSections", "[config]\r\n[other]\r\n[config]\r\nport=2\r\n",
                 "config", "port", std::nullopt},
        ReadCase{"KeyOfAnotherSection", "[other]\r\nport=1\r\n[config]\r\n", "config", "port",
                 std::nullopt},
        ReadCase{"KeyBeforeAnySection", "port=1\r\n[config]\r\n", "config", "port", std::nullopt},
        ReadCase{"CommentedOut", "[config]\r\n;port=1\r\n#port=2\r\n", "config", "port",
                 std::nullopt},
        ReadCase{"MissingSection", "[other]\r\nport=1\r\n", "config", "port", std::nullopt},
        ReadCase{"EmptyFile", "", "config", "port", std::nullopt},
        ReadCase{"AfterByteOrderMark", "\xEF\xBB\xBF[config]\r\nport=80\r\n", "config", "port",
                 "80"},
        ReadCase{"ByteOrderMarkOnlyAtTheStart", "[a]\r\n\xEF\xBB\xBF[config]\r\nport=80\r\n",
                 "config", "port", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileFile, ReadingAMissingFileGivesDefaults) {
    TempDir dir;
    ProfileFile file(dir.file("absent.INI"));
    EXPECT_EQ(file.readInteger("config", "port", 23), 23);
    EXPECT_EQ(file.readString("config", "workingdir", "d"), "d");
    // Reading gives defaults without creating the file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.INI")));
}

TEST(ProfileFile, ReadIntegerFallsBackToTheDefaultForNoNumber) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    // One value that is no number, one that is empty and one that is negative. The first two give
    // the default; -1 is a number like the others and must not be taken for a sign of failure.
    WriteBytes(path, "[config]\r\nport=abc\r\nmaxconn=\r\nvisibility=-1\r\n");
    ProfileFile file(path);
    EXPECT_EQ(file.readInteger("config", "port", 23), 23);
    EXPECT_EQ(file.readInteger("config", "maxconn", 255), 255);
    EXPECT_EQ(file.readInteger("config", "visibility", 1), -1);
}

struct WriteCase {
    const char* name;
    std::optional<std::string> before;  // nothing: no file yet
    const char* key;
    const char* value;
    // The whole file byte for byte, so a change to a line that was not asked for fails the test
    // too.
    std::string after;
};

class WriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, ChangesOnlyTheKeysLine) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    if (GetParam().before) {
        WriteBytes(path, *GetParam().before);
    }
    ProfileFile(path).writeString("config", GetParam().key, GetParam().value);
    EXPECT_EQ(ReadBytes(path), GetParam().after);
    // The settings file must be alone in its directory afterwards, with no temporary file left
    // beside it.
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"x.INI"});
}

// Holds what a write has to leave alone: comments, the same key in another section, blanks at a
// line's end, CRLF beside LF, and a last line without an end. The key itself is written "  Port =
// 80 ", so finding it takes a search that ignores case and blanks.
const std::string Busy =
    "; written by hand\r\n"
    "[other]\r\n"
    "port=9\r\n"
    "\r\n"
    "[config]\r\n"
    "  Port = 80 \r\n"
    "extra=kept as it is  \r\n"
    "\r\n"
    "; next comes the last section\n"
    "[last]\n"
    "x=1";

// A key that exists gets its line written afresh: "  Port = 80 " becomes "port=23". A missing key
// goes after the last entry of its section and before the blank line that follows, so maxconn=255
// lands right behind the extra line of Busy. A missing section goes to the end of the file, after
// the last line has been given its end; a lone CR at the end of a CRLF file is completed to CRLF,
// not doubled. New lines end with CRLF here, except in files whose lines end with CR alone.
INSTANTIATE_TEST_SUITE_P(
    Profile, WriteTest,
    testing::Values(
        WriteCase{"NoFile", std::nullopt, "port", "23", "[config]\r\nport=23\r\n"},
        WriteCase{"RewrittenWhereItStands", Busy, "port", "23",
                  "; written by hand\r\n[other]\r\nport=9\r\n\r\n[config]\r\nport=23\r\n"
                  "extra=kept as it is  \r\n\r\n; next comes the last section\n[last]\nx=1"},
        WriteCase{"MissingKeyAfterLastEntryOfSection", Busy, "maxconn", "255",
                  "; written by hand\r\n[other]\r\nport=9\r\n\r\n[config]\r\n  Port = 80 \r\n"
                  "extra=kept as it is  \r\nmaxconn=255\r\n\r\n; next comes the last section\n"
                  "[last]\nx=1"},
        WriteCase{"MissingKeyInEmptySection", "[config]\r\n\r\n[b]\r\n", "port", "1",
                  "[config]\r\nport=1\r\n\r\n[b]\r\n"},
        WriteCase{"MissingKeyInLastLineSection", "[config]\r\nport=1", "maxconn", "2",
                  "[config]\r\nport=1\r\nmaxconn=2\r\n"},
        WriteCase{"MissingSectionAtEnd", "[a]\r\nk=v\r\n", "port", "1",
                  "[a]\r\nk=v\r\n[config]\r\nport=1\r\n"},
        WriteCase{"MissingSectionAfterUnendedLine", "[a]\r\nk=v", "port", "1",
                  "[a]\r\nk=v\r\n[config]\r\nport=1\r\n"},
        WriteCase{"MissingSectionAfterLoneCr", "[a]\r\nk=v\r", "port", "1",
                  "[a]\r\nk=v\r\n[config]\r\nport=1\r\n"},
        // A file whose lines end with CR alone gets no other line end.
        WriteCase{"CrOnlyRewrittenWhereItStands", "[config]\rport=80\rmaxconn=4\r", "port", "23",
                  "[config]\rport=23\rmaxconn=4\r"},
        WriteCase{"CrOnlyMissingKey", "[config]\rport=80\r\r[b]\r", "maxconn", "4",
                  "[config]\rport=80\rmaxconn=4\r\r[b]\r"},
        WriteCase{"CrOnlyMissingKeyAfterUnendedLine", "[config]\rport=80", "maxconn", "4",
                  "[config]\rport=80\rmaxconn=4\r"},
        WriteCase{"CrOnlyMissingSection", "[a]\rk=v\r", "port", "1",
                  "[a]\rk=v\r[config]\rport=1\r"},
        WriteCase{"CrOnlyAfterByteOrderMark", "\xEF\xBB\xBF[a]\rk=v", "port", "1",
                  "\xEF\xBB\xBF[a]\rk=v\r[config]\rport=1\r"},
        WriteCase{"SectionNameIgnoresCase", "[CONFIG]\r\nPORT=80\r\n", "port", "23",
                  "[CONFIG]\r\nport=23\r\n"},
        WriteCase{"EmptyValue", "[config]\r\nworkingdir=/x\r\n", "workingdir", "",
                  "[config]\r\nworkingdir=\r\n"},
        WriteCase{"BlanksAndPlaceholders", std::nullopt, "commandline", "/opt/my bbs/door %N %H",
                  "[config]\r\ncommandline=/opt/my bbs/door %N %H\r\n"},
        WriteCase{"Utf8Bytes", std::nullopt, "workingdir", "/srv/b\xc3\xa4r \xe2\x82\xac",
                  "[config]\r\nworkingdir=/srv/b\xc3\xa4r \xe2\x82\xac\r\n"},
        WriteCase{"ByteOrderMarkKept", "\xEF\xBB\xBF[config]\r\nport=80\r\n", "port", "23",
                  "\xEF\xBB\xBF[config]\r\nport=23\r\n"},
        WriteCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF", "port", "23",
                  "\xEF\xBB\xBF[config]\r\nport=23\r\n"},
        WriteCase{"ByteOrderMarkBeforeAnotherSection", "\xEF\xBB\xBF[a]\r\nk=v", "port", "1",
                  "\xEF\xBB\xBF[a]\r\nk=v\r\n[config]\r\nport=1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileFile, BatchWritesEveryKeyInOrder) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    // One call for several keys: the header is written once, the keys follow in the order given,
    // and an empty value still gets its line.
    ProfileFile(path).writeStrings("config", {{"port", "23"},
                                              {"maxconn", "255"},
                                              {"visibility", "1"},
                                              {"workingdir", ""},
                                              {"commandline", ""}});
    EXPECT_EQ(ReadBytes(path),
              "[config]\r\nport=23\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n"
              "commandline=\r\n");
}

TEST(ProfileFile, WriteIntegerWritesDecimal) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    ProfileFile(path).writeInteger("config", "visibility", -1);
    EXPECT_EQ(ReadBytes(path), "[config]\r\nvisibility=-1\r\n");
    // The default differs from what was written, so -1 can only have come from the file.
    EXPECT_EQ(ProfileFile(path).readInteger("config", "visibility", 1), -1);
}

struct RefusedCase {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
};

class RefusedTest : public testing::TestWithParam<RefusedCase> {};

// A line break in a value would plant lines of its own in the file.
TEST_P(RefusedTest, LeavesTheFileAsItWas) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    WriteBytes(path, "[config]\r\nport=80\r\n");
    ProfileFile file(path);
    // The pair of the case comes second, behind a good port=23. The file must still say port=80
    // afterwards, so the whole batch has to be checked before the first change reaches the file.
    EXPECT_THROW(
        file.writeStrings(GetParam().section, {{"port", "23"}, {GetParam().key, GetParam().value}}),
        std::invalid_argument);
    EXPECT_EQ(ReadBytes(path), "[config]\r\nport=80\r\n");
}

// The refused keys are ones that would not be found again: "a=b=1" reads back as key a with the
// value "b=1", and a line that starts with ";" is a comment.
INSTANTIATE_TEST_SUITE_P(Profile, RefusedTest,
                         testing::Values(RefusedCase{"LfInValue", "config", "commandline",
                                                     "x\n[evil]\nport=1"},
                                         RefusedCase{"CrInValue", "config", "commandline", "x\ry"},
                                         RefusedCase{"EqualsInKey", "config", "a=b", "1"},
                                         RefusedCase{"EmptyKey", "config", "", "1"},
                                         RefusedCase{"CommentKey", "config", ";k", "1"},
                                         RefusedCase{"BracketInSection", "con]fig", "k", "1"},
                                         RefusedCase{"EmptySection", "", "k", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StateCase {
    const char* name;
    // Makes what stands at path; false: cannot be made here.
    std::function<bool(const TempDir&, const std::string& path)> make;
    platform::ProfileFileState state;
};

class ReadStateTest : public testing::TestWithParam<StateCase> {};

TEST_P(ReadStateTest, ReadsOnlyRegularFilesWithinTheBound) {
    TempDir dir;
    const std::string path = dir.file("x.INI");
    // A case that cannot be set up is skipped and does not count as a failure.
    if (!GetParam().make(dir, path)) {
        GTEST_SKIP() << "cannot be made here";
    }
    // A bound of 64 bytes keeps the cases small: a file of 64 bytes is still read, one of 65 is
    // too large.
    const platform::ProfileFileContent content = platform::readProfileFile(path, 64);
    EXPECT_EQ(content.state, GetParam().state);
    if (content.state == platform::ProfileFileState::Read) {
        EXPECT_EQ(content.bytes, ReadBytes(path));
    } else {
        // Nothing of a refused file is handed out, not even the first 64 bytes of one that is too
        // large, so a part cannot pass for the whole.
        EXPECT_EQ(content.bytes, "");
    }
    // An error number goes with Unreadable and with no other state: it must be set there and be 0
    // for the rest.
    EXPECT_EQ(content.error != 0, content.state == platform::ProfileFileState::Unreadable);
}

INSTANTIATE_TEST_SUITE_P(
    Profile, ReadStateTest,
    testing::Values(StateCase{"Regular",
                              [](const TempDir&, const std::string& path) {
                                  WriteBytes(path, "[config]\r\nport=1\r\n");
                                  return true;
                              },
                              platform::ProfileFileState::Read},
                    StateCase{"ExactlyAtTheBound",
                              [](const TempDir&, const std::string& path) {
                                  WriteBytes(path, std::string(64, 'x'));
                                  return true;
                              },
                              platform::ProfileFileState::Read},
                    StateCase{"OneByteOverTheBound",
                              [](const TempDir&, const std::string& path) {
                                  WriteBytes(path, std::string(65, 'x'));
                                  return true;
                              },
                              platform::ProfileFileState::TooLarge},
                    StateCase{"Missing", [](const TempDir&, const std::string&) { return true; },
                              platform::ProfileFileState::Missing},
                    StateCase{"Directory",
                              [](const TempDir&, const std::string& path) {
                                  return ::mkdir(path.c_str(), 0700) == 0;
                              },
                              platform::ProfileFileState::NotRegular},
                    StateCase{"Fifo",
                              [](const TempDir&, const std::string& path) {
                                  // Nobody has the other end open, so an ordinary blocking open
                                  // for reading would wait here for good.
                                  return ::mkfifo(path.c_str(), 0600) == 0;
                              },
                              platform::ProfileFileState::NotRegular},
                    StateCase{"LinkToDevZero",
                              [](const TempDir&, const std::string& path) {
                                  // The device gives zeros without end, so reading until the end
                                  // would not finish. What counts is the kind of file the link
                                  // leads to.
                                  return ::symlink("/dev/zero", path.c_str()) == 0;
                              },
                              platform::ProfileFileState::NotRegular},
                    StateCase{"LinkToRegularFile",
                              [](const TempDir& dir, const std::string& path) {
                                  WriteBytes(dir.file("real"), "[config]\r\n");
                                  // The link's text is relative and is resolved from the directory
                                  // the link stands in, where the file "real" was just written.
                                  return ::symlink("real", path.c_str()) == 0;
                              },
                              platform::ProfileFileState::Read},
                    StateCase{"LinkLoop",
                              [](const TempDir&, const std::string& path) {
                                  // A link that points to itself fails with ELOOP. The name does
                                  // exist, so the state is Unreadable and not Missing.
                                  return ::symlink(path.c_str(), path.c_str()) == 0;
                              },
                              platform::ProfileFileState::Unreadable},
                    StateCase{"NoReadPermission",
                              [](const TempDir&, const std::string& path) {
                                  WriteBytes(path, "[config]\r\n");
                                  // Mode 0200 leaves its owner only the right to write. Root could
                                  // read the file all the same, so for root the case counts as one
                                  // that cannot be made.
                                  return ::geteuid() != 0 && ::chmod(path.c_str(), 0200) == 0;
                              },
                              platform::ProfileFileState::Unreadable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileFile, ReadsAFileGrownBeyondTheBoundAsTooLarge) {
    TempDir dir;
    const std::string path = dir.file("x.INI");
    // Without a second argument the bound is MaxProfileFileBytes. It is inclusive: a file of
    // exactly that size is read and one more byte is too many.
    WriteBytes(path, std::string(platform::MaxProfileFileBytes, ';'));
    EXPECT_EQ(platform::readProfileFile(path).state, platform::ProfileFileState::Read);
    WriteBytes(path, std::string(platform::MaxProfileFileBytes + 1, ';'));
    EXPECT_EQ(platform::readProfileFile(path).state, platform::ProfileFileState::TooLarge);
}

// The next read would refuse a larger file: the old one stays.
TEST(ProfileFile, WritesNoFileBeyondTheBound) {
    TempDir dir;
    const std::string path = dir.file("x.INI");
    // The header takes 10 bytes, so the file begins 10 bytes below the bound. "port=23" with CR
    // and LF takes 9 and still fits; the one byte left is too little for the second write.
    const std::string old = "[config]\r\n" + std::string(platform::MaxProfileFileBytes - 20, ';');
    WriteBytes(path, old);
    ProfileFile(path).writeString("config", "port", "23");
    EXPECT_THROW(ProfileFile(path).writeString("config", "commandline", "door %N %H"),
                 std::runtime_error);
    // Grown by the 9 bytes of the first write and no more: the refused write has changed nothing.
    EXPECT_EQ(ReadBytes(path).size(), old.size() + 9);
}

// A write must neither hang on a FIFO nor read a device, and must leave both as they are.
TEST(ProfileFile, WritesNothingButARegularFile) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.INI");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir.file("zero.INI");
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    for (const std::string& path : {fifo, zero}) {
        EXPECT_THROW(ProfileFile(path).writeInteger("config", "port", 23), std::runtime_error)
            << path;
        EXPECT_THROW(ProfileFile(path).readInteger("config", "port", 23), std::runtime_error)
            << path;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // lstat looks at the link itself. stat would follow it to the device and could not tell
    // whether the link is still there.
    ASSERT_EQ(::lstat(zero.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // No temporary file may be left beside them, although the writes failed.
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"fifo.INI", "zero.INI"}));
}

TEST(ProfileFile, ReplacementKeepsTheFilesMode) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    WriteBytes(path, "[config]\r\nport=80\r\n");
    // A mode that a new file would not get by itself under a common umask such as 022, which gives
    // 0644. It can only be there afterwards if it was carried over from the old file.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ProfileFile(path).writeInteger("config", "port", 23);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadBytes(path), "[config]\r\nport=23\r\n");
}

TEST(ProfileFile, NewFileFollowsTheUmask) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    // A new file asks for 0666, and 027 takes away the group's write bit and all bits of others,
    // which leaves 0640. The umask belongs to the whole process, so it is put back right after the
    // write and before the checks.
    mode_t old = ::umask(027);
    ProfileFile(path).writeInteger("config", "port", 23);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

struct LinkCase {
    const char* name;
    // A relative link is resolved from the directory it stands in and not from the working
    // directory of the process.
    bool relative;
    // False leaves the link dangling, so the write has to create the file it points to.
    bool targetExists;
};

class SymlinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(SymlinkTest, WritesThroughTheLinkToItsTarget) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
    std::string target = dir.file("real/settings.INI");
    std::string link = dir.file("x.INI");
    if (GetParam().targetExists) {
        WriteBytes(target, "[config]\r\nport=80\r\n");
    }
    std::string pointsTo = GetParam().relative ? "real/settings.INI" : target;
    ASSERT_EQ(::symlink(pointsTo.c_str(), link.c_str()), 0);

    ProfileFile(link).writeInteger("config", "port", 23);

    // A rename onto the link's own name would put a regular file in its place. The link has to
    // stay, with the text it had.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), pointsTo);
    EXPECT_EQ(ReadBytes(target), "[config]\r\nport=23\r\n");
    // Nothing but the target may be left in its directory, which is the one a replacement would be
    // prepared in.
    EXPECT_EQ(Names(dir.file("real")), std::set<std::string>{"settings.INI"});
}

INSTANTIATE_TEST_SUITE_P(Profile, SymlinkTest,
                         testing::Values(LinkCase{"Absolute", false, true},
                                         LinkCase{"Relative", true, true},
                                         LinkCase{"Dangling", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileFile, ReplacesTheFileRatherThanRewritingIt) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    WriteBytes(path, "[config]\r\nport=80\r\n");
    // Another name for the old file keeps the old text: the new one was renamed in.
    ASSERT_EQ(::link(path.c_str(), dir.file("old").c_str()), 0);
    ProfileFile(path).writeInteger("config", "port", 23);
    EXPECT_EQ(ReadBytes(path), "[config]\r\nport=23\r\n");
    EXPECT_EQ(ReadBytes(dir.file("old")), "[config]\r\nport=80\r\n");
    // Both files exist at this point, so the numbers cannot be equal because a freed inode was
    // used again.
    EXPECT_NE(Inode(path), Inode(dir.file("old")));
}

TEST(ProfileFile, RewritesInPlaceWhereTheDirectoryCannotBeWritten) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    // The old text is much longer than the new one. If the file were not cut to its new length,
    // the rest of the x would still stand behind "long=y".
    WriteBytes(path, "[config]\r\nport=80\r\nlong=" + std::string(100, 'x') + "\r\n");
    ino_t before = Inode(path);
    // Locked only after the file is in place. The lock covers the directory and its names, while
    // the file itself can still be written.
    if (!dir.lock(dir.path())) {
        GTEST_SKIP() << "cannot make a directory unwritable here (no immutable attribute "
                        "for root on this file system)";
    }
    ProfileFile(path).writeStrings("config", {{"port", "23"}, {"long", "y"}});
    EXPECT_EQ(ReadBytes(path), "[config]\r\nport=23\r\nlong=y\r\n");
    // The same inode shows that the old file was written and not replaced by another.
    EXPECT_EQ(Inode(path), before);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"x.INI"});
}

// A file mounted over the settings file cannot be renamed over, only written.
TEST(ProfileFile, RewritesInPlaceAFileMountedOnItsOwn) {
    TempDir dir;
    std::string source = dir.file("source");
    std::string path = dir.file("x.INI");
    WriteBytes(source, "[config]\r\nport=80\r\n");
    // A bind mount of a file needs an existing file to be mounted on.
    WriteBytes(path, "");
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
    }
    // Declared after dir and so destroyed before it: the mount is gone when the directory is
    // removed, since a mount point cannot be deleted while it is in use as one. MNT_DETACH takes
    // the mount away even if something still holds it open.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{path};
    ProfileFile(path).writeInteger("config", "port", 23);
    // Under the mount, path is another name for source, so the new text has to arrive there.
    EXPECT_EQ(ReadBytes(source), "[config]\r\nport=23\r\n");
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"source", "x.INI"}));
}

// Runs write as the unprivileged user "nobody" in a child process, for root on
// a file system without the immutable attribute. Returns the child's verdict:
// 0 refused with std::system_error, 1 not refused, 2 other error, 77 no such user.
int WriteAsNobody(const std::string& path) {
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group any more.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(77);
        }
        // The child leaves through _exit on each way out. If it returned, it would go on running
        // the test, and its copy of TempDir would remove the directory that the parent still uses.
        try {
            ProfileFile(path).writeInteger("config", "port", 23);
            ::_exit(1);
        } catch (const std::system_error&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and counts as another error.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST(ProfileFile, ReadOnlyFileIsNotReplaced) {
    TempDir dir;
    std::string path = dir.file("x.INI");
    const std::string old = "[config]\r\nport=80\r\n; keep\r\n";
    WriteBytes(path, old);
    // The directory stays writable: only the file's own protection may stop the write.
    if (dir.lock(path)) {
        // Being allowed to write in the directory is not enough: the file could be replaced by a
        // rename, but its own protection has to be respected.
        EXPECT_THROW(ProfileFile(path).writeInteger("config", "port", 23), std::system_error);
    } else {
        // For an ordinary user lock only changes the mode of a file of its own, so coming here is
        // expected of root alone.
        ASSERT_EQ(::geteuid(), 0u);
        // mkdtemp makes the directory with mode 0700, which would stop the other user at the
        // directory. Opened to all, it leaves the file's mode 0444 as the one thing in the way.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        int verdict = WriteAsNobody(path);
        if (verdict == 77) {
            GTEST_SKIP() << "root without an immutable attribute here and no user to drop to";
        }
        EXPECT_EQ(verdict, 0);
    }
    // The old text shows that the file was neither replaced nor written in place, and the single
    // name that no attempt was left behind.
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"x.INI"});
}

TEST(ProfileFile, NoFileCreatedWhereTheDirectoryCannotBeWritten) {
    TempDir dir;
    if (!dir.lock(dir.path())) {
        GTEST_SKIP() << "cannot make a directory unwritable here";
    }
    // There is no file yet that could be written in place, so the write has no way round the
    // locked directory and must report the system's error.
    EXPECT_THROW(ProfileFile(dir.file("x.INI")).writeInteger("config", "port", 23),
                 std::system_error);
    EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
