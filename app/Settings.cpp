#include "app/Settings.h"

#include <limits.h>
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <exception>

#include "controls/VornNumberEdit.h"
#include "platform/ProfileFile.h"
#include "platform/SystemError.h"

namespace {

constexpr const char* SettingsSection = "config";

// Start-up goes on with defaults whatever the file's trouble; the file is
// written again at shutdown.
int ReadInteger(const platform::ProfileFile& file, const char* key, int defaultValue) {
    try {
        return file.readInteger(SettingsSection, key, defaultValue);
    } catch (const std::exception&) {
        return defaultValue;
    }
}

QString ReadText(const platform::ProfileFile& file, const char* key) {
    try {
        return QString::fromStdString(file.readString(SettingsSection, key, ""));
    } catch (const std::exception&) {
        return QString();
    }
}

}  // namespace

std::string SettingsFilePathFor(const std::string& programPath) {
    std::size_t slash = programPath.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = programPath.rfind('.');
    // A leading dot names a hidden file; it starts no extension.
    if (dot == std::string::npos || dot <= nameStart) {
        return programPath + ".INI";
    }
    return programPath.substr(0, dot) + ".INI";
}

std::string SettingsFilePath() {
    std::string program(PATH_MAX, '\0');
    ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
    if (length < 0) {
        platform::throwSystemError("readlink");
    }
    program.resize(static_cast<std::size_t>(length));
    return SettingsFilePathFor(program);
}

void LoadSettings(const std::string& path, const TSettingsControls& controls) {
    platform::ProfileFile file(path);
    controls.mnePort->SetValue(ReadInteger(file, "port", 23));
    controls.mneMaxConn->SetValue(ReadInteger(file, "maxconn", 255));
    // No range test: any index outside the three items clears the selection.
    controls.cboVisibility->setCurrentIndex(ReadInteger(file, "visibility", 1));
    controls.txtWorkingDir->setText(ReadText(file, "workingdir"));
    controls.txtCommandLine->setText(ReadText(file, "commandline"));
}

bool SaveSettings(const std::string& path, const TSettingsControls& controls,
                  std::string& errorText) {
    try {
        platform::ProfileFile file(path);
        file.writeStrings(
            SettingsSection,
            {
                {"port", std::to_string(controls.mnePort->Value())},
                {"maxconn", std::to_string(controls.mneMaxConn->Value())},
                {"visibility", std::to_string(controls.cboVisibility->currentIndex())},
                {"workingdir", controls.txtWorkingDir->text().toStdString()},
                {"commandline", controls.txtCommandLine->text().toStdString()},
            });
        errorText.clear();
        return true;
    } catch (const std::exception& error) {
        errorText = "Could not write " + path + ": " + error.what();
        return false;
    }
}
