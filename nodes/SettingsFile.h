#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/EventLog.h"
#include "platform/IpNetwork.h"

namespace nodes {

// How the settings file stood when it was read.
enum class TSettingsFileState { Read, Missing, Unreadable, NotRegular, TooLarge, NoConfigSection };

// The state as the log and --check name it: read, missing, unreadable, ...
const char* SettingsFileStateWord(TSettingsFileState State);

// A value that the file holds but that cannot be used as it stands.
struct TSettingProblem {
    std::string Section;
    std::string Key;
    std::string FileValue;  // the file's bytes
    std::string Used;       // what is used instead, as it would be written
    std::string Reason;     // clamped, not-a-number or bad-value
    std::string Note;       // "the default" where what is used is the key's default
};

// What a problem's note says when the key's default is used instead.
inline constexpr std::string_view DefaultUsedNote = "the default";

// setting section=S key=K file="V" used=U reason=R [note="the default"]
platform::LogLine SettingProblemLine(const TSettingProblem& Problem);

// The settings file, read once, whole: its path, the state it was found in,
// and its content, in which every section looks up its keys. A file that is
// missing or cannot be read gives no content, so every key its default.
class TSettingsFile {
public:
    static TSettingsFile Load(std::string Path);
    // The content as if read from Path.
    static TSettingsFile FromContent(std::string Path, std::string Content);

    const std::string& Path() const { return FPath; }
    TSettingsFileState State() const { return FState; }
    // Why an unreadable file could not be read (the errno text), else empty.
    const std::string& Error() const { return FError; }
    // A file that was read, or is missing, may be written at the close; one
    // that could not be read, or is no regular file, is left as it is.
    bool MayBeRewritten() const;
    // settings-file path="P" state=S [error="E"]; a start logs it unless the file was read.
    platform::LogLine StateLine() const;

    bool HasSection(std::string_view Section) const;
    // The key's value in the section, or nothing where either is missing.
    std::optional<std::string> Value(std::string_view Section, std::string_view Key) const;

private:
    TSettingsFile(std::string Path, TSettingsFileState State, std::string Error,
                  std::string Content);

    std::string FPath;
    TSettingsFileState FState;
    std::string FError;
    std::string FContent;
};

// The entries of a list value, separated by commas, blanks or both.
std::vector<std::string_view> ListEntries(std::string_view Text);

// The keys of Written (key and the value a save is about to write) whose values
// in Section of Now differ both from those in Before and from what is written:
// values edited in the file since Before that the save would replace. Keys in
// the order of Written.
std::vector<std::string> KeysEditedSince(
    const TSettingsFile& Before, const TSettingsFile& Now, std::string_view Section,
    const std::vector<std::pair<std::string, std::string>>& Written);

// Reads the keys of one section, each with its default. A key that is missing
// gives its default without a word; a value that cannot be used as it stands
// gives what is used instead and adds a problem to the list, so that a start
// can log it and --check can fail on it.
class TSettingsSection {
public:
    TSettingsSection(const TSettingsFile& File, std::string Name,
                     std::vector<TSettingProblem>& Problems);

    const std::string& Name() const { return FName; }

    // The value's bytes as they stand.
    std::string Text(std::string_view Key, std::string_view Default = {}) const;
    // A whole decimal number: no number gives the default (not-a-number), a
    // number outside Min..Max its nearest bound (clamped).
    int Integer(std::string_view Key, int Default, int Min, int Max) const;
    // The index of one of the words, matched without regard to ASCII case;
    // any other value gives Default (bad-value).
    std::size_t Choice(std::string_view Key, std::initializer_list<std::string_view> Words,
                       std::size_t Default) const;
    // on/off, yes/no, true/false or 1/0; any other value gives Default (bad-value).
    bool Switch(std::string_view Key, bool Default) const;
    // The port of a port of its own, which 0 or no key turns off: a value that
    // is no port turns it off too (not-a-number, bad-value), never clamped to
    // another port.
    std::uint16_t OptionalPort(std::string_view Key) const;
    // IPv4 and IPv6 addresses and networks, as ListEntries separates them; an
    // entry that is neither is left out (bad-value).
    std::vector<platform::IpNetwork> Networks(std::string_view Key) const;

    // For a rule of a section's own: the key, the file's value, what is used and
    // why, and DefaultUsedNote where what is used is the key's default.
    void AddProblem(std::string_view Key, std::string_view FileValue, std::string_view Used,
                    std::string_view Reason, std::string_view Note = {}) const;

private:
    const TSettingsFile& FFile;
    std::string FName;
    std::vector<TSettingProblem>& FProblems;
};

}  // namespace nodes
