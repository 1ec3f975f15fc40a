#include "platform/ProfileFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "platform/AsciiText.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// How the content's lines end. A file whose lines all end with CR alone (as
// old Mac editors write them) holds no LF at all; every other file's lines end
// with LF or CR LF, and a lone CR there is part of its line.
struct LineEnds {
    char breaks = '\n';                 // the byte that ends a line
    std::string_view written = "\r\n";  // what ends a line this code writes
};

LineEnds lineEndsOf(std::string_view content) {
    if (content.find('\n') == std::string_view::npos &&
        content.find('\r') != std::string_view::npos) {
        return {'\r', "\r"};
    }
    return {};
}

enum class LineKind { Blank, Comment, Section, Entry, Other };

struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;   // end of the text, before CR LF or LF
    std::size_t next = 0;  // start of the following line
    LineKind kind = LineKind::Other;
    std::string_view name;   // section or key name
    std::string_view value;  // entry value
};

Line classify(std::string_view content, std::size_t begin, const LineEnds& ends) {
    Line line;
    line.begin = begin;
    std::size_t newline = content.find(ends.breaks, begin);
    line.next = newline == std::string_view::npos ? content.size() : newline + 1;
    line.end = newline == std::string_view::npos ? content.size() : newline;
    if (ends.breaks == '\n' && line.end > begin && content[line.end - 1] == '\r') {
        --line.end;
    }
    std::string_view text = trimBlanks(content.substr(begin, line.end - begin));
    if (text.empty()) {
        line.kind = LineKind::Blank;
    } else if (text.front() == ';' || text.front() == '#') {
        line.kind = LineKind::Comment;
    } else if (text.front() == '[') {
        std::size_t close = text.find(']');
        if (close != std::string_view::npos) {
            line.kind = LineKind::Section;
            line.name = trimBlanks(text.substr(1, close - 1));
        }
    } else if (std::size_t equals = text.find('='); equals != std::string_view::npos) {
        line.kind = LineKind::Entry;
        line.name = trimBlanks(text.substr(0, equals));
        line.value = trimBlanks(text.substr(equals + 1));
    }
    return line;
}

// Where a section and one of its keys stand in the content.
struct Location {
    std::optional<Line> header;
    std::optional<Line> entry;
    std::optional<Line> lastInSection;  // the header or its last entry-like line
};

Location locate(std::string_view content, std::string_view section, std::string_view key) {
    Location found;
    const LineEnds ends = lineEndsOf(content);
    for (std::size_t pos = 0; pos < content.size();) {
        Line line = classify(content, pos, ends);
        pos = line.next;
        if (!found.header) {
            if (line.kind == LineKind::Section && equalsIgnoringAsciiCase(line.name, section)) {
                found.header = line;
                found.lastInSection = line;
            }
            continue;
        }
        if (line.kind == LineKind::Section) {
            break;
        }
        if (line.kind == LineKind::Entry && !found.entry &&
            equalsIgnoringAsciiCase(line.name, key)) {
            found.entry = line;
        }
        // New keys go after the section's last entry, before blank lines and
        // comments that may introduce the next section.
        if (line.kind == LineKind::Entry || line.kind == LineKind::Other) {
            found.lastInSection = line;
        }
    }
    return found;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != text.npos;
}

bool hasEdgeBlank(std::string_view text) {
    return !text.empty() && (isBlank(text.front()) || isBlank(text.back()));
}

void checkNames(std::string_view section, std::string_view key) {
    if (section.empty() || hasLineBreak(section) || hasEdgeBlank(section) ||
        section.find(']') != section.npos) {
        throw std::invalid_argument("profile section name cannot stand in a section line");
    }
    if (key.empty() || hasLineBreak(key) || hasEdgeBlank(key) || key.find('=') != key.npos ||
        key.front() == ';' || key.front() == '#' || key.front() == '[') {
        throw std::invalid_argument("profile key name cannot stand in an entry line");
    }
}

// The line break that a final line without one needs before anything follows it.
std::string_view missingLineEnd(std::string_view content, const LineEnds& ends) {
    if (content.empty() || content.back() == ends.breaks) {
        return {};
    }
    return content.back() == '\r' ? "\n" : ends.written;
}

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// The content of a file that a read or a write may use, or an exception.
std::optional<std::string> readUsableFile(const std::string& path) {
    // The callers name the path; the message says what is wrong with it.
    ProfileFileContent file = readProfileFile(path);
    switch (file.state) {
        case ProfileFileState::Read:
            return std::move(file.bytes);
        case ProfileFileState::Missing:
            return std::nullopt;
        case ProfileFileState::Unreadable:
            throwSystemError("read", file.error);
        default:
            throw std::runtime_error(profileFileProblem(file));
    }
}

// The file a write must change: the path itself, or the end of its chain of
// symbolic links, so that the link stays a link.
std::string resolveLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return path;
            }
            throwSystemError("lstat");
        }
        if (!S_ISLNK(st.st_mode)) {
            return path;
        }
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t length;
        for (;;) {
            length = ::readlink(path.c_str(), target.data(), target.size());
            if (length < 0) {
                throwSystemError("readlink");
            }
            if (static_cast<std::size_t>(length) < target.size()) {
                break;
            }
            target.resize(target.size() * 2);
        }
        target.resize(static_cast<std::size_t>(length));
        std::size_t slash = path.rfind('/');
        if (target.front() == '/' || slash == std::string::npos) {
            path = std::move(target);
        } else {
            path = path.substr(0, slash + 1) + target;
        }
    }
    throwSystemError("readlink", ELOOP);
}

void writeAll(int fd, std::string_view content, off_t offset) {
    while (!content.empty()) {
        ssize_t put =
            retryOnEintr([&] { return ::pwrite(fd, content.data(), content.size(), offset); });
        if (put < 0) {
            throwSystemError("pwrite");
        }
        content.remove_prefix(static_cast<std::size_t>(put));
        offset += put;
    }
}

void syncDirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    UniqueFd fd(retryOnEintr(
        [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (fd.valid()) {
        // The rename has happened; a directory that cannot be synced is no
        // reason to report the settings as lost.
        ::fsync(fd.get());
    }
}

UniqueFd createTemporaryBeside(const std::string& target, std::string& name) {
    static std::atomic<unsigned> counter{0};
    std::size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        name = directory + "." + base + "." + std::to_string(::getpid()) + "." +
               std::to_string(counter++) + "." + std::to_string(stamp % 1000000) + ".tmp";
        // 0666 lets the umask decide for a new file, as a plain create would.
        UniqueFd fd(retryOnEintr(
            [&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }));
        if (fd.valid() || errno != EEXIST) {
            return fd;
        }
    }
    return UniqueFd();
}

// Writes content to a temporary file and renames it over target. Returns an
// errno value, having changed nothing, where the directory does not take the
// temporary file, it could not be given the old file's owner or the old file
// cannot be renamed over; the caller then rewrites in place. Returns 0 once the
// new file stands.
int replaceThroughTemporary(const std::string& target, std::string_view content,
                            const struct stat* old) {
    std::string name;
    UniqueFd fd = createTemporaryBeside(target, name);
    if (!fd.valid()) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            return errno;
        }
        throwSystemError("open");
    }
    struct RemoveUnlessRenamed {
        const std::string& name;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            if (!renamed) {
                ::unlink(name.c_str());
            }
        }
    } cleanup{name};

    if (old != nullptr) {
        struct stat mine {};
        if (::fstat(fd.get(), &mine) != 0) {
            throwSystemError("fstat");
        }
        if ((mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
            ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
            if (errno == EPERM) {
                return EPERM;
            }
            throwSystemError("fchown");
        }
        if (::fchmod(fd.get(), old->st_mode & 07777) != 0) {
            throwSystemError("fchmod");
        }
    }
    writeAll(fd.get(), content, 0);
    if (::fsync(fd.get()) != 0) {
        throwSystemError("fsync");
    }
    if (::close(fd.release()) != 0) {
        throwSystemError("close");
    }
    if (::rename(name.c_str(), target.c_str()) != 0) {
        // A sticky directory, or a file mounted on its own (as containers do),
        // refuses the rename but not a write into the file.
        if (old != nullptr && (errno == EPERM || errno == EACCES || errno == EBUSY)) {
            return errno;
        }
        throwSystemError("rename");
    }
    cleanup.renamed = true;
    syncDirectoryOf(target);
    return 0;
}

void rewriteInPlace(int fd, std::string_view content, off_t oldSize) {
    auto size = static_cast<off_t>(content.size());
    // Claim the space first, so that a full disk fails before the old text is touched.
    if (size > oldSize && ::fallocate(fd, 0, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS) {
        throwSystemError("fallocate");
    }
    writeAll(fd, content, 0);
    if (retryOnEintr([&] { return ::ftruncate(fd, size); }) != 0) {
        throwSystemError("ftruncate");
    }
    if (::fsync(fd) != 0) {
        throwSystemError("fsync");
    }
}

ProfileFileContent unreadable(int error) {
    ProfileFileContent file;
    file.state = error == ENOENT || error == ENOTDIR ? ProfileFileState::Missing
                                                     : ProfileFileState::Unreadable;
    file.error = file.state == ProfileFileState::Unreadable ? error : 0;
    return file;
}

ProfileFileContent refused(ProfileFileState state) {
    ProfileFileContent file;
    file.state = state;
    return file;
}

}  // namespace

ProfileFileContent readProfileFile(const std::string& path, std::size_t maxBytes) {
    // Looked at before the open: opening a FIFO waits for a writer, and
    // opening a device may do something of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return unreadable(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return refused(ProfileFileState::NotRegular);
    }
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        return refused(ProfileFileState::TooLarge);
    }
    // Non-blocking, in case the name was swapped for a FIFO meanwhile.
    UniqueFd fd(retryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!fd.valid()) {
        return unreadable(errno);
    }
    if (::fstat(fd.get(), &st) != 0) {
        return unreadable(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return refused(ProfileFileState::NotRegular);
    }
    ProfileFileContent file;
    file.state = ProfileFileState::Read;
    file.bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
    char buffer[65536];
    for (;;) {
        ssize_t got = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got < 0) {
            return unreadable(errno);
        }
        if (got == 0) {
            return file;
        }
        // A file that grows while it is read is held to the same bound.
        if (file.bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
            return refused(ProfileFileState::TooLarge);
        }
        file.bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string profileFileProblem(const ProfileFileContent& content) {
    switch (content.state) {
        case ProfileFileState::Read:
            return {};
        case ProfileFileState::Missing:
            return "no such file";
        case ProfileFileState::Unreadable:
            return std::system_category().message(content.error);
        case ProfileFileState::NotRegular:
            return "not a regular file";
        case ProfileFileState::TooLarge:
            return "larger than " + std::to_string(MaxProfileFileBytes) + " bytes";
    }
    return {};
}

std::string_view withoutByteOrderMark(std::string_view content) {
    if (content.substr(0, ByteOrderMark.size()) == ByteOrderMark) {
        content.remove_prefix(ByteOrderMark.size());
    }
    return content;
}

bool hasProfileSection(std::string_view content, std::string_view section) {
    // An empty key name matches no entry, so only the section is looked for.
    return locate(withoutByteOrderMark(content), section, {}).header.has_value();
}

std::optional<std::string> findProfileValue(std::string_view content, std::string_view section,
                                            std::string_view key) {
    Location found = locate(withoutByteOrderMark(content), section, key);
    if (!found.entry) {
        return std::nullopt;
    }
    return std::string(found.entry->value);
}

std::optional<int> parseProfileInteger(std::string_view text) {
    text = trimBlanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    long long magnitude = 0;
    constexpr long long limit = static_cast<long long>(INT_MAX) + 1;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        if (magnitude < limit) {
            magnitude = magnitude * 10 + (c - '0');
        }
    }
    if (negative) {
        return magnitude >= limit ? INT_MIN : static_cast<int>(-magnitude);
    }
    return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

std::string setProfileValue(std::string_view content, std::string_view section,
                            std::string_view key, std::string_view value) {
    checkNames(section, key);
    if (hasLineBreak(value)) {
        throw std::invalid_argument("profile value cannot hold a line break");
    }
    const std::string_view text = withoutByteOrderMark(content);
    // New lines end as the file's own do.
    const LineEnds ends = lineEndsOf(text);
    std::string entryLine = std::string(key) + "=" + std::string(value) + std::string(ends.written);
    std::string result;
    result.reserve(content.size() + entryLine.size() + section.size() + 4);
    result.append(content.substr(0, content.size() - text.size()));
    content = text;
    Location found = locate(content, section, key);
    if (found.entry) {
        result.append(content.substr(0, found.entry->begin));
        result.append(entryLine);
        result.append(content.substr(found.entry->next));
    } else if (found.header) {
        std::size_t at = found.lastInSection->next;
        result.append(content.substr(0, at));
        result.append(missingLineEnd(result, ends));
        result.append(entryLine);
        result.append(content.substr(at));
    } else {
        result.append(content);
        result.append(missingLineEnd(content, ends));
        result.append("[").append(section).append("]").append(ends.written);
        result.append(entryLine);
    }
    return result;
}

int ProfileFile::readInteger(std::string_view section, std::string_view key,
                             int defaultValue) const {
    std::optional<std::string> text = readUsableFile(path_);
    if (!text) {
        return defaultValue;
    }
    std::optional<std::string> value = findProfileValue(*text, section, key);
    if (!value) {
        return defaultValue;
    }
    return parseProfileInteger(*value).value_or(defaultValue);
}

std::string ProfileFile::readString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
    std::optional<std::string> text = readUsableFile(path_);
    if (!text) {
        return std::string(defaultValue);
    }
    return findProfileValue(*text, section, key).value_or(std::string(defaultValue));
}

void ProfileFile::writeInteger(std::string_view section, std::string_view key, int value) const {
    writeStrings(section, {{std::string(key), std::to_string(value)}});
}

void ProfileFile::writeString(std::string_view section, std::string_view key,
                              std::string_view value) const {
    writeStrings(section, {{std::string(key), std::string(value)}});
}

void ProfileFile::writeStrings(std::string_view section, const Entries& entries) const {
    std::string target = resolveLinks(path_);
    std::optional<std::string> old = readUsableFile(target);
    std::string content = old.value_or(std::string());
    for (const auto& [key, value] : entries) {
        content = setProfileValue(content, section, key, value);
    }
    // A file that the next read would refuse is worse than the old one.
    if (content.size() > MaxProfileFileBytes) {
        throw std::runtime_error("would be larger than " + std::to_string(MaxProfileFileBytes) +
                                 " bytes");
    }

    // Opening the old file for writing is the test that it may be changed at
    // all; a read-only file must not be replaced just because its directory allows it.
    UniqueFd existing;
    struct stat st {};
    if (old) {
        existing.reset(retryOnEintr([&] { return ::open(target.c_str(), O_WRONLY | O_CLOEXEC); }));
        if (!existing.valid()) {
            throwSystemError("open");
        }
        if (::fstat(existing.get(), &st) != 0) {
            throwSystemError("fstat");
        }
    }
    int refused = replaceThroughTemporary(target, content, old ? &st : nullptr);
    if (refused == 0) {
        return;
    }
    if (!existing.valid()) {
        throwSystemError("open", refused);
    }
    rewriteInPlace(existing.get(), content, st.st_size);
}

}  // namespace platform
