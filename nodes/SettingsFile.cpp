/*
 * Holds the settings file as one string and turns its keys into typed values. Load or FromContent
 * fixes the state and content once, and every later lookup searches that content, so changes on
 * disk are not seen until the file is loaded again. TSettingsSection adds defaults and rules for
 * one section: its typed readers take the raw value, and append to the caller's problem list when
 * they cannot use it as it stands. They still return something usable, so a caller needs no error
 * path and looks at the list afterwards.
 */
#include "nodes/SettingsFile.h"

#include <algorithm>
#include <utility>

#include "platform/AsciiText.h"
#include "platform/ProfileFile.h"

namespace nodes {
namespace {

// The section that makes a settings file ours; without it a start serves nobody.
constexpr std::string_view ConfigSection = "config";

// NoConfigSection is not among the results, since only FromContent can tell it from the content. A
// value outside the enumerators falls through to Unreadable, which MayBeRewritten refuses.
TSettingsFileState StateOf(platform::ProfileFileState State) {
    switch (State) {
        case platform::ProfileFileState::Read:
            return TSettingsFileState::Read;
        case platform::ProfileFileState::Missing:
            return TSettingsFileState::Missing;
        case platform::ProfileFileState::Unreadable:
            return TSettingsFileState::Unreadable;
        case platform::ProfileFileState::NotRegular:
            return TSettingsFileState::NotRegular;
        case platform::ProfileFileState::TooLarge:
            return TSettingsFileState::TooLarge;
    }
    return TSettingsFileState::Unreadable;
}

}  // namespace

const char* SettingsFileStateWord(TSettingsFileState State) {
    switch (State) {
        case TSettingsFileState::Read:
            return "read";
        case TSettingsFileState::Missing:
            return "missing";
        case TSettingsFileState::Unreadable:
            return "unreadable";
        case TSettingsFileState::NotRegular:
            return "not-regular";
        case TSettingsFileState::TooLarge:
            return "too-large";
        case TSettingsFileState::NoConfigSection:
            return "no-config-section";
    }
    return "unreadable";
}

// The file's bytes and the note go in as quoted text, because they may hold blanks; the other
// fields are bare words. An empty note leaves its field out.
platform::LogLine SettingProblemLine(const TSettingProblem& Problem) {
    platform::LogLine line("setting");
    line.word("section", Problem.Section)
        .word("key", Problem.Key)
        .text("file", Problem.FileValue)
        .word("used", Problem.Used)
        .word("reason", Problem.Reason);
    if (!Problem.Note.empty()) {
        line.text("note", Problem.Note);
    }
    return line;
}

TSettingsFile::TSettingsFile(std::string Path, TSettingsFileState State, std::string Error,
                             std::string Content)
    : FPath(std::move(Path)),
      FState(State),
      FError(std::move(Error)),
      FContent(std::move(Content)) {}

// A file that was read goes on to FromContent, so loaded and supplied content pass the same
// [config] test. Other states keep no content, and only Unreadable carries an error text.
TSettingsFile TSettingsFile::Load(std::string Path) {
    platform::ProfileFileContent file = platform::readProfileFile(Path);
    if (file.state == platform::ProfileFileState::Read) {
        return FromContent(std::move(Path), std::move(file.bytes));
    }
    std::string error = file.state == platform::ProfileFileState::Unreadable
                            ? platform::profileFileProblem(file)
                            : std::string();
    return TSettingsFile(std::move(Path), StateOf(file.state), std::move(error), {});
}

TSettingsFile TSettingsFile::FromContent(std::string Path, std::string Content) {
    // Has to be worked out before the return below moves Content away. Content without [config] is
    // kept too, so its other sections can still be read.
    const TSettingsFileState state = platform::hasProfileSection(Content, ConfigSection)
                                         ? TSettingsFileState::Read
                                         : TSettingsFileState::NoConfigSection;
    return TSettingsFile(std::move(Path), state, {}, std::move(Content));
}

// The three states refused here are those in which the file exists but its content was not kept,
// so a rewrite could lose what it holds.
bool TSettingsFile::MayBeRewritten() const {
    return FState == TSettingsFileState::Read || FState == TSettingsFileState::Missing ||
           FState == TSettingsFileState::NoConfigSection;
}

platform::LogLine TSettingsFile::StateLine() const {
    platform::LogLine line("settings-file");
    line.text("path", FPath).word("state", SettingsFileStateWord(FState));
    if (!FError.empty()) {
        line.text("error", FError);
    }
    return line;
}

bool TSettingsFile::HasSection(std::string_view Section) const {
    return platform::hasProfileSection(FContent, Section);
}

std::optional<std::string> TSettingsFile::Value(std::string_view Section,
                                                std::string_view Key) const {
    return platform::findProfileValue(FContent, Section, Key);
}

std::vector<std::string> KeysEditedSince(
    const TSettingsFile& Before, const TSettingsFile& Now, std::string_view Section,
    const std::vector<std::pair<std::string, std::string>>& Written) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : Written) {
        const std::optional<std::string> now = Now.Value(Section, key);
        // Say Before holds 23 and the save writes 2323. If Now holds 23 nothing was edited, and if
        // it holds 2323 nothing would be lost; 24 is reported. A key deleted since Before is
        // reported as well, as no value differs from both.
        if (now != Before.Value(Section, key) && now != value) {
            keys.push_back(key);
        }
    }
    return keys;
}

// The file and the problem list are held by reference, so both must outlive this object. That is
// also how the const readers can add problems.
TSettingsSection::TSettingsSection(const TSettingsFile& File, std::string Name,
                                   std::vector<TSettingProblem>& Problems)
    : FFile(File), FName(std::move(Name)), FProblems(Problems) {}

// The default stands in only for a missing key or section, and no problem is ever added here.
std::string TSettingsSection::Text(std::string_view Key, std::string_view Default) const {
    return FFile.Value(FName, Key).value_or(std::string(Default));
}

// With Min 1 and Max 100, a stored 250 gives 100 and a "clamped" problem, and a value that is no
// number gives Default. Default itself is not clamped, so the caller must pass one that fits, and
// Min must not exceed Max.
int TSettingsSection::Integer(std::string_view Key, int Default, int Min, int Max) const {
    const std::optional<std::string> stored = FFile.Value(FName, Key);
    if (!stored) {
        return Default;
    }
    const std::optional<int> number = platform::parseProfileInteger(*stored);
    if (!number) {
        AddProblem(Key, *stored, std::to_string(Default), "not-a-number", DefaultUsedNote);
        return Default;
    }
    const int used = std::clamp(*number, Min, Max);
    if (used != *number) {
        AddProblem(Key, *stored, std::to_string(used), "clamped");
    }
    return used;
}

std::size_t TSettingsSection::Choice(std::string_view Key,
                                     std::initializer_list<std::string_view> Words,
                                     std::size_t Default) const {
    const std::optional<std::string> stored = FFile.Value(FName, Key);
    if (!stored) {
        return Default;
    }
    const auto found = std::find_if(Words.begin(), Words.end(), [&](std::string_view word) {
        return platform::equalsIgnoringAsciiCase(word, *stored);
    });
    if (found != Words.end()) {
        return static_cast<std::size_t>(found - Words.begin());
    }
    // Default has to be a valid index into Words, because the word it names is read here for the
    // problem line.
    AddProblem(Key, *stored, *(Words.begin() + Default), "bad-value", DefaultUsedNote);
    return Default;
}

bool TSettingsSection::Switch(std::string_view Key, bool Default) const {
    // The words stand in pairs, off before on, so an odd index means on: "yes" is 3 and gives
    // true, "0" is 6 and gives false. A new pair must keep that order. The default is index 0 or
    // 1, so a problem names it "off" or "on".
    const std::size_t choice =
        Choice(Key, {"off", "on", "no", "yes", "false", "true", "0", "1"}, Default ? 1 : 0);
    return choice % 2 == 1;
}

std::uint16_t TSettingsSection::OptionalPort(std::string_view Key) const {
    const std::optional<std::string> text = FFile.Value(FName, Key);
    if (!text) {
        return 0;
    }
    const auto number = platform::parseProfileInteger(*text);
    if (!number) {
        AddProblem(Key, *text, "0", "not-a-number", DefaultUsedNote);
        return 0;
    }
    // Tested while the number is still an int: the cast below would turn 65559 into port 23.
    if (*number < 0 || *number > 65535) {
        AddProblem(Key, *text, "0", "bad-value", DefaultUsedNote);
        return 0;
    }
    return static_cast<std::uint16_t>(*number);
}

std::vector<platform::IpNetwork> TSettingsSection::Networks(std::string_view Key) const {
    std::vector<platform::IpNetwork> networks;
    // The entries are views into this string, so it has to live until the loop ends. A missing key
    // gives an empty text, and so no networks and no problem.
    const std::string text = Text(Key);
    for (const std::string_view entry : ListEntries(text)) {
        if (const auto network = platform::parseIpNetwork(entry)) {
            networks.push_back(*network);
        } else {
            AddProblem(Key, entry, "left-out", "bad-value");
        }
    }
    return networks;
}

std::vector<std::string_view> ListEntries(std::string_view Text) {
    std::vector<std::string_view> entries;
    std::size_t at = 0;
    while (at < Text.size()) {
        const std::size_t start = Text.find_first_not_of(", \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = Text.find_first_of(", \t", start);
        entries.push_back(Text.substr(start, end == std::string_view::npos ? end : end - start));
        at = end == std::string_view::npos ? Text.size() : end;
    }
    return entries;
}

void TSettingsSection::AddProblem(std::string_view Key, std::string_view FileValue,
                                  std::string_view Used, std::string_view Reason,
                                  std::string_view Note) const {
    // Copies every view into a string of its own, because the list outlives the text that Networks
    // cuts its entries from.
    FProblems.push_back({FName, std::string(Key), std::string(FileValue), std::string(Used),
                         std::string(Reason), std::string(Note)});
}

}  // namespace nodes
