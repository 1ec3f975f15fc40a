#include "examples/demo-bbs/LineEditor.h"

#include <utility>

namespace demobbs {
namespace {

bool isUtf8Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The bytes a UTF-8 character takes, judged by its first byte.
std::size_t utf8Length(char first) {
    const auto lead = static_cast<unsigned char>(first);
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// One UTF-8 character, or one byte that is not part of one: a caller in
// CP437 types its accents as single bytes that look like continuations, and
// must not lose the character before them.
void rubOutLastCharacter(std::string& line) {
    std::size_t start = line.size() - 1;
    while (start > 0 && line.size() - start < 4 && isUtf8Continuation(line[start])) {
        --start;
    }
    const bool wholeCharacter =
        !isUtf8Continuation(line[start]) && utf8Length(line[start]) == line.size() - start;
    line.erase(wholeCharacter ? start : line.size() - 1);
}

}  // namespace

bool LineEditor::put(char byte, std::string& echo) {
    if (std::exchange(afterCr_, false) && (byte == '\n' || byte == '\0')) {
        return false;
    }
    switch (byte) {
        case '\r':
            afterCr_ = true;
            echo += "\r\n";
            return true;
        case '\n':
            echo += "\r\n";
            return true;
        case '\b':
        case '\x7f':
            if (!line_.empty()) {
                rubOutLastCharacter(line_);
                echo += "\b \b";
            }
            return false;
        default:
            break;
    }
    if (static_cast<unsigned char>(byte) < 0x20) {
        return false;
    }
    if (refusedCharacter_ && isUtf8Continuation(byte)) {
        return false;  // the rest of a character that did not fit
    }
    // The limit counts bytes; a character that does not fit whole is refused whole.
    refusedCharacter_ = line_.size() + utf8Length(byte) > maxLength_;
    if (refusedCharacter_) {
        echo += '\a';
        return false;
    }
    line_ += byte;
    echo += byte;
    return false;
}

std::string LineEditor::takeLine() {
    refusedCharacter_ = false;
    return std::exchange(line_, {});
}

}  // namespace demobbs
