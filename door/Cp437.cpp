/*
 * Converts text between UTF-8 and code page 437 through one 128-entry table for the bytes from
 * 0x80; lower bytes are the same in both. Towards CP437, the bytes of a character gather in
 * pending_ until the announced length is reached, then are decoded and looked up in a sorted copy
 * of the table. The other way indexes the table directly and keeps no state. As pending_ outlives
 * a call, one converter must serve one stream, with its chunks in order.
 */
#include "door/Cp437.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace door {
namespace {

// The characters of bytes 0x80 to 0xFF.
constexpr std::array<char32_t, 128> kHighHalf{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Code point to byte, sorted by code point for a binary search.
const std::array<std::pair<char32_t, unsigned char>, 128>& byCodePoint() {
    // Built from kHighHalf on the first call and kept, so both directions share one source and a
    // change there reaches this table too.
    static const auto table = [] {
        std::array<std::pair<char32_t, unsigned char>, 128> sorted{};
        for (std::size_t i = 0; i < kHighHalf.size(); ++i) {
            sorted[i] = {kHighHalf[i], static_cast<unsigned char>(0x80 + i)};
        }
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }();
    return table;
}

char toCp437(char32_t codePoint) {
    if (codePoint < 0x80) {
        return static_cast<char>(codePoint);
    }
    const auto& table = byCodePoint();
    // The comparison reads code points only; the '\0' merely completes the pair.
    const auto at =
        std::lower_bound(table.begin(), table.end(), std::pair{codePoint, '\0'},
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    // The search stops at the first entry not below the code point, which may be a larger one:
    // U+20AC lands on 0x2219 and becomes '?'.
    return at != table.end() && at->first == codePoint ? static_cast<char>(at->second) : '?';
}

// The length a UTF-8 sequence announces by its first byte; 0 for a byte that
// starts none.
std::size_t sequenceLength(unsigned char lead) {
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes from 0xF5 lie beyond Unicode's
    // range. ASCII gives 0 too, so convert() passes it straight through.
    return lead >= 0xC2 && lead <= 0xDF   ? 2
           : lead >= 0xE0 && lead <= 0xEF ? 3
           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                          : 0;
}

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Needs a whole sequence of 2 to 4 bytes. E2 96 88 gives 0x2, then 0x96, then 0x2588, which
// toCp437() turns into 0xDB.
char32_t decode(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    char32_t value = lead & (sequence.size() == 2 ? 0x1F : sequence.size() == 3 ? 0x0F : 0x07);
    for (const char c : sequence.substr(1)) {
        value = value << 6 | (static_cast<unsigned char>(c) & 0x3F);
    }
    return value;
}

// Three bytes are enough because the table's largest code point is 0x25A0. 0x00C7 becomes C3 87.
void appendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

void Utf8ToCp437::flushPending(std::string& out) {
    out += pending_;  // no UTF-8 after all: the bytes as they came
    pending_.clear();
}

void Utf8ToCp437::convert(std::string_view utf8, std::string& out) {
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (!pending_.empty()) {
            if (continuation(byte)) {
                pending_ += c;
                // Only a byte with a nonzero length is ever stored first, so this comparison is
                // sure to be met.
                if (pending_.size() == sequenceLength(static_cast<unsigned char>(pending_[0]))) {
                    out += toCp437(decode(pending_));
                    pending_.clear();
                }
                continue;
            }
            // The held bytes must go out before this one to keep the order. The byte itself is
            // then looked at afresh, as it may start a character: after C9, a CD releases C9 and
            // is held in turn.
            flushPending(out);
        }
        if (sequenceLength(byte) > 0) {
            pending_ += c;
        } else {
            out += c;
        }
    }
}

std::string cp437ToUtf8(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size());
    for (const char c : cp437) {
        const auto byte = static_cast<unsigned char>(c);
        appendUtf8(byte < 0x80 ? byte : kHighHalf[byte - 0x80], out);
    }
    return out;
}

}  // namespace door
