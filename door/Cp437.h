#pragma once

#include <string>
#include <string_view>

namespace door {

// A program's UTF-8 output as code page 437, for BBS terminals: box drawing,
// blocks and accented letters become their CP437 bytes, characters CP437 does
// not have become '?', and bytes that are no UTF-8 (a program that writes
// CP437 itself) pass unchanged. Keeps a character split over two reads.
class Utf8ToCp437 {
public:
    void convert(std::string_view utf8, std::string& out);

private:
    void flushPending(std::string& out);
    std::string pending_;  // the start of a character whose rest has not come
};

// The caller's CP437 typing as UTF-8 for the program.
std::string cp437ToUtf8(std::string_view cp437);

}  // namespace door
