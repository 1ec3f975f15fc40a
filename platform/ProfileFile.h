#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The text rules of a profile (INI) file, on content held in memory.
//
// A line is "[name]" (a section), "key=value", a comment (first non-blank
// character ';' or '#'), a blank line or anything else. Section and key names
// are matched without regard to ASCII letter case, blanks and tabs around names
// and values are not part of them, and the first section and the first key of a
// name are the ones that count. Lines end with LF or CR LF, or, in content that
// holds no LF at all, with CR alone (as old Mac editors write them); lines this
// code writes end with CR LF, or with CR in such content, so that it stays so. Bytes are kept as
// they are: no code page, no quotes. A UTF-8 byte-order mark at the start of the content (editors
// on other systems write one) belongs to no line: skipped on read, kept on write.

// Far above any real profile file; a larger one is refused unread, so that a
// huge file or a link to an endless device cannot fill the memory.
inline constexpr std::size_t MaxProfileFileBytes = 16 * 1024 * 1024;

enum class ProfileFileState { Read, Missing, Unreadable, NotRegular, TooLarge };

struct ProfileFileContent {
    ProfileFileState state = ProfileFileState::Missing;
    int error = 0;      // the errno value where the file is Unreadable
    std::string bytes;  // the whole file as it stands, where it was Read
};

// Reads a profile file whole when it is a regular file (after symbolic links)
// of at most maxBytes. Never opens anything else, so a FIFO cannot hold it
// and a device is never read. A missing file or directory on the way is Missing.
ProfileFileContent readProfileFile(const std::string& path,
                                   std::size_t maxBytes = MaxProfileFileBytes);

// Why a file that is not Read or Missing could not be read, in words.
std::string profileFileProblem(const ProfileFileContent& content);

// The content after a leading UTF-8 byte-order mark, if any.
std::string_view withoutByteOrderMark(std::string_view content);

// Whether the content holds a section of that name.
bool hasProfileSection(std::string_view content, std::string_view section);

// The value of key in section, or nothing when the section or key is missing.
std::optional<std::string> findProfileValue(std::string_view content, std::string_view section,
                                            std::string_view key);

// A whole decimal number with an optional sign, blanks around it allowed.
// Numbers beyond the 32-bit range saturate: they are numbers, only too large.
std::optional<int> parseProfileInteger(std::string_view text);

// content with key set to value: the key's line rewritten where it stands, a
// missing key added after the last entry of its section, a missing section
// added at the end. Every other line stays byte for byte. Throws
// std::invalid_argument for a name or value that a profile line cannot hold
// (line breaks, '=' in a key, ']' in a section, blanks at either end).
std::string setProfileValue(std::string_view content, std::string_view section,
                            std::string_view key, std::string_view value);

// One profile file on disk. Every call opens the file by its path and has
// released it again when it returns; nothing is cached in between.
class ProfileFile {
public:
    using Entries = std::vector<std::pair<std::string, std::string>>;

    explicit ProfileFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const noexcept { return path_; }

    // A missing file, section or key gives the default, and so does a value
    // that is not a whole number. A file that cannot be read throws
    // std::system_error; one that readProfileFile refuses, std::runtime_error.
    int readInteger(std::string_view section, std::string_view key, int defaultValue) const;
    std::string readString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;

    void writeInteger(std::string_view section, std::string_view key, int value) const;
    void writeString(std::string_view section, std::string_view key, std::string_view value) const;

    // Sets every entry of section in one read-modify-write: either all of them
    // reach the file or, on failure, the old file stays as it was.
    //
    // The new content replaces the file through a temporary file in the same
    // directory (written, flushed, renamed over it), keeping the old file's mode
    // and writing through a symbolic link to its target. Where the directory
    // cannot take the temporary file but the file itself is writable, the file
    // is rewritten in place. A file that cannot be opened for writing is never
    // replaced, and neither is anything but a regular file of at most
    // MaxProfileFileBytes, nor is a file written that would be larger. Failures throw
    // std::system_error or, for such a file, std::runtime_error (std::invalid_argument for entries
    // that a profile line cannot hold).
    void writeStrings(std::string_view section, const Entries& entries) const;

private:
    std::string path_;
};

}  // namespace platform
