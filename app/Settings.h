#pragma once

#include <string>

class QComboBox;
class QLineEdit;
class TVornNumberEdit;

// The window's five settings controls, which hold the only running copy of the settings.
struct TSettingsControls {
    TVornNumberEdit* mnePort;
    TVornNumberEdit* mneMaxConn;
    QComboBox* cboVisibility;
    QLineEdit* txtWorkingDir;
    QLineEdit* txtCommandLine;
};

// The program file's path with its extension replaced by, or extended with, ".INI".
std::string SettingsFilePathFor(const std::string& programPath);
// The settings file of the running program, beside its program file whatever the
// current directory is. Throws std::system_error if the program file cannot be named.
std::string SettingsFilePath();

// Reads the section "config" into the controls. A missing or unreadable file,
// section or key, and an integer value that is no whole number, give the
// defaults; port and maxconn are clamped by the edits, visibility selects
// nothing outside 0 to 2.
void LoadSettings(const std::string& path, const TSettingsControls& controls);

// Writes the five controls to the section "config" in one replacement of the
// file, so that a failure leaves the old file whole. Never throws: returns
// false with errorText telling what failed.
bool SaveSettings(const std::string& path, const TSettingsControls& controls,
                  std::string& errorText);
