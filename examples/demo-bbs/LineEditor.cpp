#include "examples/demo-bbs/LineEditor.h"

#include <utility>

namespace demobbs {
namespace {

bool isUtf8Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

void rubOutLastCharacter(std::string& line) {
    while (!line.empty() && isUtf8Continuation(line.back())) {
        line.pop_back();
    }
    if (!line.empty()) {
        line.pop_back();
    }
}

// The length limit counts bytes and may cut a character in two; drop its head.
void dropCutCharacter(std::string& line) {
    std::size_t start = line.size();
    while (start > 0 && isUtf8Continuation(line[start - 1])) {
        --start;
    }
    if (start == 0) {
        return;
    }
    const auto lead = static_cast<unsigned char>(line[start - 1]);
    if (lead < 0xC0) {
        return;
    }
    const std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (line.size() - (start - 1) < expected) {
        line.resize(start - 1);
    }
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
    if (line_.size() >= maxLength_) {
        echo += '\a';
        return false;
    }
    line_ += byte;
    echo += byte;
    return false;
}

std::string LineEditor::takeLine() {
    dropCutCharacter(line_);
    return std::exchange(line_, {});
}

}  // namespace demobbs
