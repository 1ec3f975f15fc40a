/*
 * Checks that settings travel from a file into the window's controls and back without harm to
 * anything else in the file. Most tests write exact bytes to a path in a private directory, load
 * them into a form with LoadSettings, perhaps edit a control, then save and compare the whole
 * file. Loading comes before editing, since it sets the controls anew. The rest cover saves that
 * must be refused and how the settings path follows from the program's path.
 */
#include "app/Settings.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "controls/VornNumberEdit.h"
#include "controls/VornTextEdit.h"
#include "platform/ProfileFile.h"

namespace {

using testing_support::CaseName;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

using testing_support::SetImmutable;

// The five settings controls as the window's form description makes them.
class TSettingsForm : public QWidget {
public:
    // Gives the number fields their limits and starting values. setProperty takes the name as
    // text, and Qt turns an unknown name into a new dynamic property, so a misspelt one would
    // leave the limit unset without an error.
    TSettingsForm() {
        mnePort->setText("23");
        mnePort->setProperty("MaxValue", 65535);
        mnePort->setProperty("MinValue", 1);
        mnePort->setProperty("Value", 23);
        mnePort->Loaded();
        mneMaxConn->setText("255");
        mneMaxConn->setProperty("MaxValue", 1024);
        mneMaxConn->setProperty("MinValue", 1);
        mneMaxConn->setProperty("Value", 255);
        mneMaxConn->Loaded();
        // The order matters because the file stores the index: Normal is 0, Minimized 1, Hidden 2.
        // Qt selects the first item of a list that was empty, so a Minimized seen after a load
        // comes from the load.
        cboVisibility->addItems({"Normal", "Minimized", "Hidden"});
    }

    // Hands out pointers to controls that the form keeps, so the result must not outlive it. The
    // order is that of the members in TSettingsControls.
    TSettingsControls Controls() {
        return {mnePort, mneMaxConn, cboVisibility, txtWorkingDir, txtCommandLine};
    }

    // These initialisers run before the constructor's body, which can therefore use the controls.
    // As children of the form they are deleted with it.
    TVornNumberEdit* mnePort = new TVornNumberEdit(this);
    TVornNumberEdit* mneMaxConn = new TVornNumberEdit(this);
    QComboBox* cboVisibility = new QComboBox(this);
    TVornTextEdit* txtWorkingDir = new TVornTextEdit(this);
    TVornTextEdit* txtCommandLine = new TVornTextEdit(this);
};

// A settings file in a directory of its own, and a form to load it into.
class SettingsTest : public testing::Test {
protected:
    // mkdtemp writes the final name over the six X characters, so pattern must be a writable
    // string and is read only after the call has succeeded.
    SettingsTest() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/settings-XXXXXX";
        dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        path = dir + "/VornTelSrv.INI";
    }
    // Also runs when a test stops early at an ASSERT or a skip. The immutable attribute has to go
    // first, because not even root can delete a file that has it.
    ~SettingsTest() override {
        if (locked) {
            SetImmutable(path, false);
        }
        // With an error code, remove_all reports a failed deletion there instead of throwing, and
        // an exception leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // For saves that should succeed: fails the test with the reported error if one does not, and
    // returns the bytes now on disk. Tests of a refused save call SaveSettings themselves.
    std::string Save() {
        std::string error;
        EXPECT_TRUE(SaveSettings(path, form.Controls(), error)) << error;
        return ReadBytes(path);
    }

    std::string dir;
    std::string path;
    // Set once the file really is immutable, so that the destructor knows it has to undo it.
    bool locked = false;
    // googletest builds a new fixture for each test, so no edit carries over. Being a widget, the
    // form needs a QApplication that already exists.
    TSettingsForm form;
};

// Loading must not create the file; the first save does. The six lines are the section header and
// five keys, written even where the value is empty.
TEST_F(SettingsTest, NoFileGivesDefaultsAndTheFirstSaveWritesSixLines) {
    LoadSettings(path, form.Controls());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(form.mnePort->text(), "23");
    EXPECT_EQ(form.mneMaxConn->text(), "255");
    EXPECT_EQ(form.cboVisibility->currentText(), "Minimized");
    EXPECT_EQ(form.txtWorkingDir->text(), "");
    EXPECT_EQ(form.txtCommandLine->text(), "");
    EXPECT_EQ(Save(),
              "[config]\r\nport=23\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n"
              "commandline=\r\n");
}

// One stored text for a number field, and the number that the field must show after loading and
// the file must hold after saving.
struct NumberCase {
    const char* name;
    const char* key;
    std::optional<std::string> stored;  // nothing: key missing
    int loaded;
};

// Adds the parameter through WithParamInterface because TestWithParam is itself derived from
// testing::Test, which SettingsTest already brings in.
class NumberSettingTest : public SettingsTest, public testing::WithParamInterface<NumberCase> {};

TEST_P(NumberSettingTest, LoadsClampedAndSavesWhatItShows) {
    const NumberCase& c = GetParam();
    // An absent value leaves out the whole line, while an empty string writes port= with nothing
    // after it. Both must lead to the default.
    WriteBytes(path, "[config]\r\n" + (c.stored ? std::string(c.key) + "=" + *c.stored + "\r\n"
                                                : std::string()));
    LoadSettings(path, form.Controls());
    TVornNumberEdit* edit = std::string(c.key) == "port" ? form.mnePort : form.mneMaxConn;
    // The number and the displayed text are checked separately, as one could be right while the
    // other is stale.
    EXPECT_EQ(edit->Value(), c.loaded);
    EXPECT_EQ(edit->text().toStdString(), std::to_string(c.loaded));
    Save();
    // The fallback ? matches no expected number, so a key that was not saved fails here.
    EXPECT_EQ(platform::ProfileFile(path).readString("config", c.key, "?"),
              std::to_string(c.loaded));
}

// Text that is no number gives the default, 23 or 255, while a number out of range gives the
// nearer limit: port 65536 becomes 65535, maxconn 0 becomes 1. The empty strings here are present
// values, unlike std::nullopt.
INSTANTIATE_TEST_SUITE_P(Settings, NumberSettingTest,
                         testing::Values(NumberCase{"PortMissing", "port", std::nullopt, 23},
                                         NumberCase{"PortEmpty", "port", "", 23},
                                         NumberCase{"PortLetters", "port", "abc", 23},
                                         NumberCase{"PortZero", "port", "0", 1},
                                         NumberCase{"PortNegative", "port", "-5", 1},
                                         NumberCase{"PortInRange", "port", "8023", 8023},
                                         NumberCase{"PortAboveRange", "port", "65536", 65535},
                                         NumberCase{"PortBeyond32Bits", "port", "99999999999",
                                                    65535},
                                         NumberCase{"MaxConnMissing", "maxconn", std::nullopt, 255},
                                         NumberCase{"MaxConnEmpty", "maxconn", "", 255},
                                         NumberCase{"MaxConnLetters", "maxconn", "abc", 255},
                                         NumberCase{"MaxConnZero", "maxconn", "0", 1},
                                         NumberCase{"MaxConnNegative", "maxconn", "-5", 1},
                                         NumberCase{"MaxConnInRange", "maxconn", "10", 10},
                                         NumberCase{"MaxConnAboveRange", "maxconn", "5000", 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VisibilityCase {
    const char* name;
    const char* stored;
    // The index expected in the list and in the saved file; -1 means that nothing is selected.
    int index;
};

class VisibilitySettingTest : public SettingsTest,
                              public testing::WithParamInterface<VisibilityCase> {};

// A 5 is not pulled back to the last entry: it ends as no selection and is saved as -1. A text
// such as abc gives the default 1.
TEST_P(VisibilitySettingTest, SelectsTheIndexWithoutRangeTest) {
    WriteBytes(path, std::string("[config]\r\nvisibility=") + GetParam().stored + "\r\n");
    LoadSettings(path, form.Controls());
    EXPECT_EQ(form.cboVisibility->currentIndex(), GetParam().index);
    if (GetParam().index < 0) {
        EXPECT_EQ(form.cboVisibility->currentText(), "");
    }
    Save();
    // 99 is no case's index, so a key that is not in the file cannot pass.
    EXPECT_EQ(platform::ProfileFile(path).readInteger("config", "visibility", 99),
              GetParam().index);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, VisibilitySettingTest,
    testing::Values(VisibilityCase{"Normal", "0", 0}, VisibilityCase{"Minimized", "1", 1},
                    VisibilityCase{"Hidden", "2", 2}, VisibilityCase{"AboveRange", "5", -1},
                    VisibilityCase{"NoneSelected", "-1", -1}, VisibilityCase{"NoNumber", "abc", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, TextsRoundTripByteForByte) {
    // The literal is broken after \xb6 because the d and e that follow are hex digits too and
    // would be read as part of the escape.
    const std::string file =
        "[config]\r\n"
        "port=23\r\n"
        "maxconn=255\r\n"
        "visibility=1\r\n"
        "workingdir=/srv/my bbs/n\xc3\xb6"
        "de \xe2\x82\xac\r\n"
        "commandline=\"/opt/bbs door/door\" -n %N -h %H --name='a  b'\r\n";
    WriteBytes(path, file);
    LoadSettings(path, form.Controls());
    EXPECT_EQ(form.txtWorkingDir->text(), QString::fromUtf8("/srv/my bbs/n\xc3\xb6"
                                                            "de \xe2\x82\xac"));
    // Quotes and the double space must reach the control untouched, since the command line is
    // stored as one plain text.
    EXPECT_EQ(form.txtCommandLine->text(), "\"/opt/bbs door/door\" -n %N -h %H --name='a  b'");
    EXPECT_EQ(Save(), file);
}

TEST_F(SettingsTest, EverythingElseInTheFileSurvivesALoadAndASave) {
    // Mixes what a rewrite could easily lose: comments, an unknown key, a port in another section,
    // names in other capitals, both kinds of line end and a last line without one.
    const std::string file =
        "; VornTelSrv settings\r\n"
        "[paths]\r\n"
        "port=1\r\n"
        "\r\n"
        "[Config]\r\n"
        "note=kept\r\n"
        "PORT=2323\r\n"
        "maxconn=64\r\n"
        "visibility=2\r\n"
        "WorkingDir=/srv/bbs\r\n"
        "commandline=door %N %H\r\n"
        "\n"
        "# unix line ends below\n"
        "[extra]\n"
        "x = 1";
    WriteBytes(path, file);
    LoadSettings(path, form.Controls());
    // PORT under [Config] counts, whatever its capitals; the port=1 under [paths] does not.
    EXPECT_EQ(form.mnePort->Value(), 2323);
    EXPECT_EQ(form.txtWorkingDir->text(), "/srv/bbs");
    // Saving writes the names as this program spells them; nothing else changes.
    std::string expected = file;
    // The search respects capitals, so it skips port=1 higher up. It replaces just the 4 letters
    // of the name and leaves the equals sign and the value.
    expected.replace(expected.find("PORT="), 4, "port");
    expected.replace(expected.find("WorkingDir="), 10, "workingdir");
    EXPECT_EQ(Save(), expected);
}

TEST_F(SettingsTest, MissingKeysJoinTheEndOfTheirSection) {
    // The blank line before [other] is the point here: new keys go above it, right after the last
    // key of [config].
    WriteBytes(path, "[config]\r\nport=2323\r\n\r\n[other]\r\nk=v\r\n");
    LoadSettings(path, form.Controls());
    EXPECT_EQ(Save(),
              "[config]\r\nport=2323\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n"
              "commandline=\r\n\r\n[other]\r\nk=v\r\n");
}

TEST_F(SettingsTest, MissingSectionJoinsTheEndOfTheFile) {
    // The last line has no line end, so the save has to finish it before adding the section;
    // otherwise the header would be glued to port=2323.
    WriteBytes(path, "[other]\r\nport=2323");
    LoadSettings(path, form.Controls());
    EXPECT_EQ(form.mnePort->Value(), 23);
    EXPECT_EQ(Save(),
              "[other]\r\nport=2323\r\n[config]\r\nport=23\r\nmaxconn=255\r\nvisibility=1\r\n"
              "workingdir=\r\ncommandline=\r\n");
}

TEST_F(SettingsTest, EmptiedPortIsSavedAsItsMinimum) {
    LoadSettings(path, form.Controls());
    form.mnePort->selectAll();
    // With the whole text selected, one Backspace empties the field.
    QTest::keyClick(form.mnePort, Qt::Key_Backspace);
    ASSERT_EQ(form.mnePort->text(), "");
    Save();
    // An emptied field saves the minimum 1, whereas an empty value in the file loads as the
    // default 23. The fallback 0 differs from both.
    EXPECT_EQ(platform::ProfileFile(path).readInteger("config", "port", 0), 1);
}

TEST_F(SettingsTest, UnreadableFileGivesDefaults) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // a directory where the file should be
    // The form already starts at 23. Moving it to 80 makes the check below prove that the load put
    // the default in.
    form.mnePort->SetValue(80);
    TSettingsLoad load = LoadSettings(path, form.Controls());
    EXPECT_EQ(load.File.State(), nodes::TSettingsFileState::NotRegular);
    EXPECT_FALSE(load.File.MayBeRewritten());
    EXPECT_EQ(form.mnePort->Value(), 23);
    EXPECT_EQ(form.cboVisibility->currentIndex(), 1);
}

// Bytes that are not UTF-8 go back as they were, whatever else the sysop changes.
TEST_F(SettingsTest, Latin1TextsGoBackByteForByte) {
    // A lone \xE9 is not valid UTF-8, so converting it to a QString and back would not return the
    // same byte. The checks therefore use Bytes() and not text().
    const std::string file =
        "[config]\r\nport=23\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=/tmp/caf\xE9\r\n"
        "commandline=door '\xE9t\xE9' %N %H\r\n";
    WriteBytes(path, file);
    LoadSettings(path, form.Controls());
    EXPECT_EQ(form.txtWorkingDir->Bytes(), "/tmp/caf\xE9");
    EXPECT_EQ(form.txtCommandLine->Bytes(), "door '\xE9t\xE9' %N %H");
    EXPECT_EQ(Save(), file);
    // Saves a second time with another field changed, since the untouched texts must survive that
    // as well.
    form.mnePort->SetValue(2323);
    std::string expected = file;
    expected.replace(expected.find("port=23"), 7, "port=2323");
    EXPECT_EQ(Save(), expected);
}

TEST_F(SettingsTest, ByteOrderMarkIsKeptAndTheSectionFound) {
    // If the three mark bytes counted as part of the first line, [config] would not be recognised
    // and the port would load as 23.
    WriteBytes(path, "\xEF\xBB\xBF[config]\r\nport=2323\r\n");
    LoadSettings(path, form.Controls());
    EXPECT_EQ(form.mnePort->Value(), 2323);
    EXPECT_EQ(Save(),
              "\xEF\xBB\xBF[config]\r\nport=2323\r\nmaxconn=255\r\nvisibility=1\r\n"
              "workingdir=\r\ncommandline=\r\n");
}

// Neither a window of 32,767 characters nor anything else cuts a value.
TEST_F(SettingsTest, LongCommandLineGoesBackWhole) {
    // 11 + 100000 characters, well past the 32767 at which a QLineEdit cuts its text by default.
    // All are ASCII, so the count of characters and of bytes can be compared below.
    const std::string command = "door %N %H " + std::string(100000, 'x');
    const std::string file = "[config]\r\ncommandline=" + command + "\r\n";
    WriteBytes(path, file);
    LoadSettings(path, form.Controls());
    EXPECT_EQ(form.txtCommandLine->text().size(), static_cast<qsizetype>(command.size()));
    // The existing key keeps its place, and the absent ones follow it in their usual order.
    EXPECT_EQ(Save(), "[config]\r\ncommandline=" + command +
                          "\r\nport=23\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n");
}

// A pasted line break never reaches the file, and never costs the other values.
TEST_F(SettingsTest, PastedLineBreakLosesNothing) {
    LoadSettings(path, form.Controls());
    form.mnePort->SetValue(2323);
    // The paste goes through the control's own key handling, as a user's would, and not through
    // setText.
    form.txtCommandLine->setFocus();
    QGuiApplication::clipboard()->setText("door %N %H\r\n");
    QTest::keyClick(form.txtCommandLine, Qt::Key_V, Qt::ControlModifier);
    // The pasted line break is gone: the one after %H is the file's own line end, with no empty
    // line behind it.
    EXPECT_EQ(Save(),
              "[config]\r\nport=2323\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n"
              "commandline=door %N %H\r\n");
}

// A lone CR inside a line of the file: that line stays as it is, the others are saved.
TEST_F(SettingsTest, UneditedValueWithALineBreakKeepsItsLine) {
    // The CR after door has no LF, so it belongs to the value and does not end the line.
    const std::string file = "[config]\r\nport=23\r\ncommandline=door\r%N\r\n";
    WriteBytes(path, file);
    LoadSettings(path, form.Controls());
    form.mnePort->SetValue(2323);
    // The port changes in place and the absent keys are added, while the commandline line keeps
    // its CR because nobody edited that field.
    EXPECT_EQ(Save(),
              "[config]\r\nport=2323\r\ncommandline=door\r%N\r\nmaxconn=255\r\nvisibility=1\r\n"
              "workingdir=\r\n");
}

TEST_F(SettingsTest, SaveNeverWritesIntoAFifo) {
    // Opening a FIFO for writing can block until a reader comes, so the save has to recognise it
    // beforehand.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string error;
    EXPECT_FALSE(SaveSettings(path, form.Controls(), error));
    EXPECT_EQ(error, "not a regular file");
    // Still a FIFO, so the save did not put a regular file in its place either.
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST_F(SettingsTest, ReadOnlyFileLoadsAndRefusesTheSaveUnharmed) {
    const std::string file = "[config]\r\nport=2323\r\n; do not touch\r\n";
    WriteBytes(path, file);
    // As root only the immutable attribute stops a write; file modes do not.
    if (::geteuid() == 0) {
        // SetImmutable can fail, depending on the file system. The result is kept for the
        // destructor as well as for the skip below.
        locked = SetImmutable(path, true);
        if (!locked) {
            GTEST_SKIP() << "running as root on a file system without the immutable attribute";
        }
    } else {
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    }
    LoadSettings(path, form.Controls());
    EXPECT_EQ(form.mnePort->Value(), 2323);
    // An edit gives the save something to write, so its refusal is not just a case of nothing to
    // do.
    form.txtCommandLine->setText("door %N");
    std::string error;
    // Starts as true so that a save which throws, and thus assigns nothing, also fails the check
    // that follows.
    bool saved = true;
    EXPECT_NO_THROW(saved = SaveSettings(path, form.Controls(), error));
    EXPECT_FALSE(saved);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadBytes(path), file);
    // Counts the entries of the directory, where the iterator leaves out . and .. itself. Exactly
    // 1 means that the failed save left no temporary file beside the settings.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
}

// A program's path and the settings path that must follow from it.
struct PathCase {
    const char* program;
    const char* settings;
};

class SettingsPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(SettingsPathTest, ReplacesOrExtendsTheExtension) {
    EXPECT_EQ(SettingsFilePathFor(GetParam().program), GetParam().settings);
}

// Only the last extension of the file name is replaced, so a.b.c becomes a.b.INI. A dot in a
// directory name such as v2.0 does not count, and the leading dot of .hidden starts no extension,
// so .INI is added. The paths contain characters that a test name may not, hence CaseName.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsPathTest,
    testing::Values(PathCase{"/opt/vorn/VornTelSrv", "/opt/vorn/VornTelSrv.INI"},
                    PathCase{"/opt/vorn/VornTelSrv.bin", "/opt/vorn/VornTelSrv.INI"},
                    PathCase{"/opt/vorn/a.b.c", "/opt/vorn/a.b.INI"},
                    PathCase{"/opt/v2.0/VornTelSrv", "/opt/v2.0/VornTelSrv.INI"},
                    PathCase{"/opt/vorn/.hidden", "/opt/vorn/.hidden.INI"}),
    [](const auto& info) { return CaseName(info.param.program, info.index); });

TEST(SettingsPath, LiesBesideTheProgramWhateverTheCurrentDirectory) {
    // The link leads to the running test program, whose directory the result must name.
    std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
    std::filesystem::path before = std::filesystem::current_path();
    // A result built from the current directory would now point to the root. The directory belongs
    // to the whole process, so it is put back before anything else runs.
    std::filesystem::current_path("/");
    std::string settings = SettingsFilePath();
    std::filesystem::current_path(before);
    // Adds .INI to the full file name, which agrees with the replacing rule as long as the test
    // program's own name has no extension.
    EXPECT_EQ(settings, (program.parent_path() / (program.filename().string() + ".INI")).string());
}

}  // namespace
