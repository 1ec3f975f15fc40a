#pragma once

#include <cstddef>
#include <string>

namespace demobbs {

// Collects one line of the caller's typing. A line ends with CR LF, CR NUL, a
// bare CR or a bare LF; backspace and DEL rub out the last character (one
// UTF-8 sequence, or one byte that is none); other control bytes are dropped,
// and typing beyond the length limit rings the bell.
class LineEditor {
public:
    explicit LineEditor(std::size_t maxLength) : maxLength_(maxLength) {}

    void setMaxLength(std::size_t maxLength) { maxLength_ = maxLength; }

    // Takes one byte and appends what the caller should see of it to `echo`.
    // Returns true when the byte ended a line, which takeLine() then hands out.
    bool put(char byte, std::string& echo);
    std::string takeLine();

private:
    std::string line_;
    std::size_t maxLength_;
    bool afterCr_ = false;           // the LF or NUL of a CR LF or CR NUL may still follow
    bool refusedCharacter_ = false;  // the last character typed did not fit
};

}  // namespace demobbs
