#pragma once

#include <string>
#include <vector>

#include "nodes/ConfigSection.h"
#include "nodes/DefenceSection.h"
#include "nodes/LogSection.h"
#include "nodes/RelaySection.h"
#include "nodes/SettingsFile.h"

class QComboBox;
class TVornNumberEdit;
class TVornTextEdit;

// The window's five settings controls, which hold the only running copy of the settings.
struct TSettingsControls {
    TVornNumberEdit* mnePort;
    TVornNumberEdit* mneMaxConn;
    QComboBox* cboVisibility;
    TVornTextEdit* txtWorkingDir;
    TVornTextEdit* txtCommandLine;
};

// The program file's path with its extension replaced by, or extended with, ".INI".
std::string SettingsFilePathFor(const std::string& programPath);
// The settings file of the running program: the one --settings named (see
// UseSettingsFile), else the one beside its program file whatever the current
// directory is. Throws std::system_error if the program file cannot be named.
std::string SettingsFilePath();
// Where the SSH port keeps the host keys it makes: the service's state
// directory ($STATE_DIRECTORY, which systemd gives), else the directory of
// the settings file (a desktop copy).
std::string SshKeyDirectory(const std::string& SettingsPath);
// Makes Path (relative to the current directory, as given on the command line) the
// settings file of the running program, once, before anything reads it.
void UseSettingsFile(const std::string& Path);

// What a load found besides the values it put into the controls.
struct TSettingsLoad {
    nodes::TSettingsFile File;
    nodes::TConfigSettings Config;
    nodes::TLogSettings Log;
    nodes::TDefenceSettings Defences;
    nodes::TRelaySettings Relays;
    std::vector<nodes::TSettingProblem> Problems;
};

// Reads the settings file once and puts its section "config" into the
// controls, as nodes::ReadConfigSection gives it: whatever the file's
// trouble, the start goes on with the defaults. The texts keep the file's
// bytes until they are edited.
TSettingsLoad LoadSettings(const std::string& path, const TSettingsControls& controls);

// Logs what a start says about its settings: the file's state unless it was
// read, each value that could not be used as it stands, and an empty Command Line.
void LogSettingsAtStart(const TSettingsLoad& load);

// The keys of section "config" that a save of the controls would replace in the
// file and that were edited there since AtStart was read (none when the file
// cannot be read now).
std::vector<std::string> KeysEditedInTheFile(const nodes::TSettingsFile& AtStart,
                                             const TSettingsControls& controls);

// Writes the five controls to the section "config" in one replacement of the
// file, so that a failure leaves the old file whole; every other line and
// section stays as it is. A text that holds a line break (a lone CR that the
// file's line held, never edited) keeps its line as it stands, so that no
// value stops the others. Never throws: returns false with errorText telling
// what failed.
bool SaveSettings(const std::string& path, const TSettingsControls& controls,
                  std::string& errorText);
