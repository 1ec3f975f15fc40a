// Setting a key and reading it back gives the value written, and no line of the
// old content changes except the key's own (lines end with LF or CR LF, or with
// CR alone in content without a LF, and new lines end as the file's do); a leading byte-order mark
// stays in front. Reading the content from a file gives it whole within the size bound and refuses
// it beyond.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ProfileFile.h"

namespace {

struct Line {
    std::string text;
    std::string end;  // "\r\n", "\n", "\r" or "" for an unended last line
    bool operator==(const Line&) const = default;
};

// Content without a LF but with a CR has lines that end with CR alone.
bool CrOnly(const std::string& content) {
    return content.find('\n') == std::string::npos && content.find('\r') != std::string::npos;
}

// What ends a line that the rewrite adds to the content.
std::string WrittenEnd(const std::string& content) {
    return CrOnly(content) ? "\r" : "\r\n";
}

std::vector<Line> SplitLines(const std::string& content) {
    std::vector<Line> lines;
    const char breaks = CrOnly(content) ? '\r' : '\n';
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t newline = content.find(breaks, pos);
        if (newline == std::string::npos) {
            lines.push_back({content.substr(pos), ""});
            break;
        }
        if (breaks == '\r') {
            lines.push_back({content.substr(pos, newline - pos), "\r"});
            pos = newline + 1;
            continue;
        }
        bool crlf = newline > pos && content[newline - 1] == '\r';
        std::size_t textEnd = crlf ? newline - 1 : newline;
        lines.push_back({content.substr(pos, textEnd - pos), crlf ? "\r\n" : "\n"});
        pos = newline + 1;
    }
    return lines;
}

std::string Trim(std::string text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) {
        ++start;
    }
    return text.substr(start);
}

// An old line as it stands in the new content. Only an unended last line may
// gain a line end as the file's lines have (a CR LF taking over a lone CR it
// ended with) so that a line can follow.
bool Kept(const std::vector<Line>& old, std::size_t i, const Line& now) {
    const Line& was = old[i];
    if (was == now) {
        return true;
    }
    if (i + 1 != old.size() || !was.end.empty() || now.end.empty()) {
        return false;
    }
    return now.text == was.text || (now.end == "\r\n" && now.text + "\r" == was.text);
}

bool KeptRange(const std::vector<Line>& old, std::size_t from, const std::vector<Line>& now,
               std::size_t at, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (!Kept(old, from + k, now[at + k])) {
            return false;
        }
    }
    return true;
}

bool OnlyTheKeyChanged(const std::vector<Line>& old, const std::vector<Line>& now,
                       const Line& entry, const Line& header) {
    if (now.size() == old.size()) {
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (!Kept(old, i, now[i])) {
                return now[i] == entry && KeptRange(old, 0, now, 0, i) &&
                       KeptRange(old, i + 1, now, i + 1, old.size() - i - 1);
            }
        }
        return true;
    }
    if (now.size() == old.size() + 1) {
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i] == entry && KeptRange(old, 0, now, 0, i) &&
                KeptRange(old, i, now, i + 1, old.size() - i)) {
                return true;
            }
        }
        return false;
    }
    return now.size() == old.size() + 2 && now[old.size()] == header &&
           now[old.size() + 1] == entry && KeptRange(old, 0, now, 0, old.size());
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "profile rewrite broke: %s\n", what);
    std::abort();
}

const std::string ByteOrderMark = "\xEF\xBB\xBF";

bool StartsWithMark(const std::string& text) {
    return text.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0;
}

// The file's bytes in a memory file, read through its name under /proc.
void CheckReadWithin(const std::string& content, std::size_t bound) {
    const int fd = ::memfd_create("profile", MFD_CLOEXEC);
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        Fail("memfd");
    }
    const platform::ProfileFileContent read =
        platform::readProfileFile("/proc/self/fd/" + std::to_string(fd), bound);
    ::close(fd);
    if (content.size() > bound) {
        if (read.state != platform::ProfileFileState::TooLarge || !read.bytes.empty()) {
            Fail("a file beyond the bound was not refused");
        }
    } else if (read.state != platform::ProfileFileState::Read || read.bytes != content) {
        Fail("a file within the bound was not read whole");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool marked = input.ConsumeBool();
    const std::size_t bound = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
    std::string section = input.ConsumeRandomLengthString(24);
    std::string key = input.ConsumeRandomLengthString(24);
    std::string value = input.ConsumeRandomLengthString(80);
    std::string content =
        (marked ? ByteOrderMark : std::string()) + input.ConsumeRemainingBytesAsString();
    CheckReadWithin(content, bound);

    std::string rewritten;
    try {
        rewritten = platform::setProfileValue(content, section, key, value);
    } catch (const std::invalid_argument&) {
        return 0;  // names or values that no profile line can hold
    }
    std::optional<std::string> read = platform::findProfileValue(rewritten, section, key);
    if (!read) {
        Fail("key not found after writing it");
    }
    // Blanks at either end of a value are not part of it when read.
    if (*read != Trim(value)) {
        Fail("read a different value");
    }
    // The mark belongs to no line: it stays in front, and the lines after it obey the rules.
    if (StartsWithMark(content) != StartsWithMark(rewritten)) {
        Fail("the byte-order mark was not kept");
    }
    const std::size_t mark = StartsWithMark(content) ? ByteOrderMark.size() : 0;
    const std::string lines = content.substr(mark);
    // A file whose lines end with CR alone stays so.
    if (CrOnly(lines) != CrOnly(rewritten.substr(mark))) {
        Fail("the file's line ends changed");
    }
    const std::string end = WrittenEnd(lines);
    if (!OnlyTheKeyChanged(SplitLines(lines), SplitLines(rewritten.substr(mark)),
                           {key + "=" + value, end}, {"[" + section + "]", end})) {
        Fail("another line changed");
    }
    // Writing the same again changes nothing more.
    if (platform::setProfileValue(rewritten, section, key, value) != rewritten) {
        Fail("second write differs");
    }
    return 0;
}
