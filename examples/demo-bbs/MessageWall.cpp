/*
 * Keeps the wall in a plain file that is opened, locked and closed again within each call, so
 * processes meet only through the file and its flock. Posting appends one line ended by a newline;
 * reading takes at most the last 64 KiB, cuts it into lines and keeps the newest.
 */
#include "examples/demo-bbs/MessageWall.h"

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace demobbs {
namespace {

// Enough for far more than the messages anyone is shown; a wall that has grown
// for years is never read whole.
constexpr off_t kTailBytes = 64 * 1024;

// Waits until the lock is granted, as the callers here pass no LOCK_NB. The lock belongs to the
// open file and goes when its descriptor is closed, also when an exception unwinds.
void lock(int fd, int operation) {
    if (platform::retryOnEintr([&] { return ::flock(fd, operation); }) != 0) {
        platform::throwSystemError("flock");
    }
}

}  // namespace

void MessageWall::post(std::string_view message) const {
    std::string line(message);
    // Must run before the newline is added, or that would become a space too: "a\nb" is stored as
    // "a b\n". The cast keeps UTF-8 bytes, negative where char is signed, from counting as
    // controls.
    std::replace_if(
        line.begin(), line.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, ' ');
    line += '\n';

    platform::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        platform::throwSystemError("open");
    }
    lock(fd.get(), LOCK_EX);
    std::string_view rest(line);
    while (!rest.empty()) {
        const ssize_t written =
            platform::retryOnEintr([&] { return ::write(fd.get(), rest.data(), rest.size()); });
        if (written < 0) {
            platform::throwSystemError("write");
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}  // closing the descriptor releases the lock

std::vector<std::string> MessageWall::latest(std::size_t count) const {
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return {};
        }
        platform::throwSystemError("open");
    }
    lock(fd.get(), LOCK_SH);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        platform::throwSystemError("fstat");
    }
    // The size is read under the lock, so no post() can be halfway through. A file of 100000 bytes
    // is read from 34464, a short one from 0.
    const off_t start = std::max<off_t>(0, status.st_size - kTailBytes);
    std::string text(static_cast<std::size_t>(status.st_size - start), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = platform::retryOnEintr([&] {
            return ::pread(fd.get(), text.data() + filled, text.size() - filled,
                           start + static_cast<off_t>(filled));
        });
        if (got < 0) {
            platform::throwSystemError("pread");
        }
        // The file turned out shorter than fstat said; the resize below cuts off the unfilled
        // zeros.
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);

    std::vector<std::string> lines;
    std::size_t from = 0;
    // After a start in mid-file, everything up to the first newline goes, even where the cut
    // happened to fall exactly between two lines.
    if (start > 0) {
        const std::size_t firstEnd = text.find('\n');
        from = firstEnd == std::string::npos ? text.size() : firstEnd + 1;  // a cut line
    }
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.emplace_back(text, from, end - from);
        from = end + 1;
    }
    // The check keeps the subtraction from reaching before begin(). Of 12 lines with a count of
    // 10, the first 2 are erased.
    if (lines.size() > count) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    }
    return lines;
}

std::string wallEntry(int node, std::string_view text, std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    return std::string(stamp) + "  node " + std::to_string(node) + ": " + std::string(text);
}

}  // namespace demobbs
