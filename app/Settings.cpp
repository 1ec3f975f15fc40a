/*
 * Finds the settings file and carries its values between the file and the window's controls. The
 * path is the one chosen on the command line, or else derived from the running program's own path.
 * A load reads the file once, hands that one reading to each section's reader and fills the
 * controls. The save and the search for values edited meanwhile both build their entries from the
 * controls with SavedEntries, so they agree on what would be written.
 */
#include "app/Settings.h"

#include <cstdlib>
#include <cstring>

#include <limits.h>
#include <unistd.h>

#include <QComboBox>
#include <exception>
#include <filesystem>

#include "controls/VornNumberEdit.h"
#include "controls/VornTextEdit.h"
#include "platform/EventLog.h"
#include "platform/ProfileFile.h"
#include "platform/SystemError.h"

namespace {

constexpr const char* SettingsSection = "config";

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// What a save writes to section "config": all five, but a text that holds a
// line break, which keeps its line as it stands.
platform::ProfileFile::Entries SavedEntries(const TSettingsControls& controls) {
    // With nothing selected, currentIndex is -1 and the save writes "-1".
    platform::ProfileFile::Entries entries = {
        {"port", std::to_string(controls.mnePort->Value())},
        {"maxconn", std::to_string(controls.mneMaxConn->Value())},
        {"visibility", std::to_string(controls.cboVisibility->currentIndex())},
    };
    for (const auto& [key, edit] : {std::pair{"workingdir", controls.txtWorkingDir},
                                    std::pair{"commandline", controls.txtCommandLine}}) {
        std::string bytes = edit->Bytes();
        if (!HasLineBreak(bytes)) {
            entries.emplace_back(key, std::move(bytes));
        }
    }
    return entries;
}

}  // namespace

std::string SettingsFilePathFor(const std::string& programPath) {
    std::size_t slash = programPath.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The search covers the whole path, so it may find a dot in a directory's name; the comparison
    // with nameStart rejects that. "/opt/vorn.bin" has its dot at 9 and its name at 5, and gives
    // "/opt/vorn.INI". "/opt/v1.2/vorn" has its last dot at 7, before the name at 10, and gives
    // "/opt/v1.2/vorn.INI".
    std::size_t dot = programPath.rfind('.');
    // A leading dot names a hidden file; it starts no extension.
    if (dot == std::string::npos || dot <= nameStart) {
        return programPath + ".INI";
    }
    return programPath.substr(0, dot) + ".INI";
}

namespace {
// Set once by main, before any thread starts.
std::string ChosenSettingsFile;
}  // namespace

void UseSettingsFile(const std::string& Path) {
    // An empty path stays empty, which SettingsFilePath takes as no choice. A relative one is made
    // absolute now, so a later change of the current directory does not move the file.
    ChosenSettingsFile = Path.empty() || Path.front() == '/'
                             ? Path
                             : std::filesystem::absolute(Path).lexically_normal().string();
}

std::string SettingsFilePath() {
    if (!ChosenSettingsFile.empty()) {
        return ChosenSettingsFile;
    }
    std::string program(PATH_MAX, '\0');
    ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
    if (length < 0) {
        platform::throwSystemError("readlink");
    }
    // readlink adds no terminator and returns the length it wrote; the rest of the buffer is still
    // zero bytes and must be cut off.
    program.resize(static_cast<std::size_t>(length));
    return SettingsFilePathFor(program);
}

std::string SshKeyDirectory(const std::string& SettingsPath) {
    // An unset, empty or relative value is passed over, and the settings file's directory is used.
    if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state == '/') {
        // systemd may name several, separated by colons; the first is ours.
        const std::string_view first(state, std::strcspn(state, ":"));
        return std::string(first);
    }
    const std::size_t slash = SettingsPath.rfind('/');
    // "a.INI" gives ".", and "/etc/a.INI" gives "/etc". "/a.INI" needs its own case, since cutting
    // at slash 0 would leave an empty string.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : SettingsPath.substr(0, slash);
}

TSettingsLoad LoadSettings(const std::string& path, const TSettingsControls& controls) {
    // Only File is filled here. The four readers below work on it and share the one Problems list,
    // which LogSettingsAtStart later goes through.
    TSettingsLoad load{nodes::TSettingsFile::Load(path), {}, {}, {}, {}, {}};
    load.Config = nodes::ReadConfigSection(load.File, load.Problems);
    load.Log = nodes::ReadLogSection(load.File, load.Problems);
    load.Defences = nodes::ReadDefenceSection(load.File, load.Problems);
    load.Relays = nodes::ReadRelaySection(load.File, load.Problems);
    controls.mnePort->SetValue(load.Config.Port);
    controls.mneMaxConn->SetValue(load.Config.MaxConn);
    // -1 clears the selection, as any index outside the three items would.
    controls.cboVisibility->setCurrentIndex(load.Config.VisibilityIndex);
    controls.txtWorkingDir->SetBytes(load.Config.WorkingDir);
    controls.txtCommandLine->SetBytes(load.Config.CommandLine);
    return load;
}

void LogSettingsAtStart(const TSettingsLoad& load) {
    if (load.File.State() != nodes::TSettingsFileState::Read) {
        platform::logError(load.File.StateLine());
    }
    for (const nodes::TSettingProblem& problem : load.Problems) {
        platform::logError(nodes::SettingProblemLine(problem));
    }
    if (nodes::CommandLineEmpty(load.Config.CommandLine)) {
        platform::logError(nodes::CommandLineEmptyLine());
    }
}

std::vector<std::string> KeysEditedInTheFile(const nodes::TSettingsFile& AtStart,
                                             const TSettingsControls& controls) {
    // Read afresh from the path used at the start, so that three states can be compared: the file
    // then, the file now and the entries a save would write.
    const nodes::TSettingsFile now = nodes::TSettingsFile::Load(AtStart.Path());
    if (!now.MayBeRewritten()) {
        return {};
    }
    return nodes::KeysEditedSince(AtStart, now, SettingsSection, SavedEntries(controls));
}

bool SaveSettings(const std::string& path, const TSettingsControls& controls,
                  std::string& errorText) {
    try {
        // The entries are built inside the try too, so a failure there also comes back as false
        // with errorText set.
        platform::ProfileFile(path).writeStrings(SettingsSection, SavedEntries(controls));
        errorText.clear();
        return true;
    } catch (const std::exception& error) {
        errorText = error.what();
        return false;
    }
}
