// Outside bytes in log fields never forge a line or a field: a built line is
// one line of printable ASCII, it reads back as exactly its fields, each text
// gives back its value (cut at the bound), and a line cut to any length still
// has every quote closed and no escape split.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/EventLog.h"

namespace {

using platform::LogLine;

// The first broken property ends the process, so later steps may build on earlier checks, as
// fields->size() builds on has_value().
void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

struct Field {
    std::string key;
    std::string value;  // unescaped
    bool quoted = false;
    bool cut = false;  // "..." after the closing quote
};

// Gives 0 to 15, or -1 for anything else. Capitals count as anything else, so parse refuses an
// escape written with them.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads "event key=value ..." back; nothing when the line is not of that form.
// allowCutEnd: a bare "..." may end the line (the mark of a cut line).
std::optional<std::vector<Field>> parse(std::string_view line, bool allowCutEnd) {
    std::vector<Field> fields;
    // The event name is whatever precedes the first space and is not examined. Without a space
    // there are no fields, which also covers a line cut inside its event name.
    std::size_t at = line.find(' ');
    if (at == std::string_view::npos) {
        return fields;
    }
    // At the top of each round, at stands on the space before a field; the loop ends once it
    // reaches the line's end.
    while (at < line.size()) {
        if (line[at] != ' ') {
            return std::nullopt;
        }
        ++at;
        if (allowCutEnd && line.substr(at) == "...") {
            return fields;
        }
        const std::size_t equals = line.find('=', at);
        if (equals == std::string_view::npos) {
            // More than three characters means that at least one character of the key precedes the
            // mark, as in "fuzz t...".
            if (allowCutEnd && line.substr(at).size() > 3 &&
                line.substr(line.size() - 3) == "...") {
                return fields;  // a key cut off
            }
            return std::nullopt;
        }
        Field field;
        field.key = std::string(line.substr(at, equals - at));
        at = equals + 1;
        if (at < line.size() && line[at] == '"') {
            field.quoted = true;
            ++at;
            bool closed = false;
            while (at < line.size()) {
                const char c = line[at];
                if (c == '"') {
                    closed = true;
                    ++at;
                    break;
                }
                if (c == '\\') {
                    if (at + 1 >= line.size()) {
                        return std::nullopt;
                    }
                    const char next = line[at + 1];
                    if (next == '"' || next == '\\') {
                        // The length test comes first, so both digits are inside the line before
                        // they are read.
                        field.value += next;
                        at += 2;
                    } else if (next == 'x' && at + 3 < line.size() && hexDigit(line[at + 2]) >= 0 &&
                               hexDigit(line[at + 3]) >= 0) {
                        // For \x41 this is 4 * 16 + 1 = 65, the letter A. Values above 127 become
                        // the same char as the raw byte, so they compare equal to the input text.
                        field.value +=
                            static_cast<char>(hexDigit(line[at + 2]) * 16 + hexDigit(line[at + 3]));
                        at += 4;
                    } else {
                        return std::nullopt;
                    }
                    continue;
                }
                field.value += c;
                ++at;
            }
            if (!closed) {
                return std::nullopt;
            }
            if (line.substr(at, 3) == "...") {
                field.cut = true;
                at += 3;
            }
            // A cut can leave part of the text's mark before the line's own: in t="ab".... three
            // dots were taken above and one is left. Nothing left at all passes too.
            if (allowCutEnd && line.substr(at).find_first_not_of('.') == std::string_view::npos) {
                fields.push_back(std::move(field));
                return fields;  // the text's own mark, cut, then the line's
            }
        } else {
            // For the last word find gives npos, the largest size_t, so min picks the line's end.
            const std::size_t end = std::min(line.find(' ', at), line.size());
            field.value = std::string(line.substr(at, end - at));
            // A quote inside a bare word would blur where quoted text starts, so the line is
            // refused.
            if (field.value.find('"') != std::string::npos) {
                return std::nullopt;
            }
            at = end;
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

// Accepts 0x20 to 0x7e, which shuts out line breaks, DEL and bytes from 0x80 up. The cast makes
// the comparison the same whether char is signed or not.
bool printableOnly(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Small bounds matter as much as large ones: 0 to 2 leave no room even for a three-dot mark.
    const std::size_t cutAt = input.ConsumeIntegralInRange<std::size_t>(0, 1100);
    std::vector<std::string> texts;
    LogLine line("fuzz");
    std::vector<bool> isText;
    while (input.remaining_bytes() > 0 && texts.size() < 8) {
        const bool asText = input.ConsumeBool();
        std::string value = input.ConsumeRandomLengthString(600);
        if (asText) {
            line.text("t", value);
        } else {
            line.word("w", value);
        }
        // The value is moved only after the line has taken it in. texts and isText grow together,
        // so index i means the same field in both, and in the parsed list.
        texts.push_back(std::move(value));
        isText.push_back(asText);
    }
    const std::string built(line.str());
    check(printableOnly(built), "a built line holds only printable ASCII");

    const auto fields = parse(built, false);
    check(fields.has_value(), "a built line reads back");
    // A value that broke out of its quotes, or a word that kept a space, would show up as an extra
    // field or as a line that does not parse.
    check(fields->size() == texts.size(), "a built line has exactly the fields added");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Field& field = (*fields)[i];
        if (isText[i]) {
            check(field.quoted && field.key == "t", "a text is quoted");
            // The bound counts the value's bytes before escaping, so a byte written as \x0a counts
            // once, not four times.
            const bool longer = texts[i].size() > LogLine::MaxTextBytes;
            check(field.cut == longer, "a cut text is marked, and only then");
            check(field.value == texts[i].substr(0, LogLine::MaxTextBytes),
                  "a text reads back as its value, up to the bound");
        } else {
            check(!field.quoted && field.key == "w", "a word stands bare");
            // Only the length is compared, because a word has no escapes to turn back into the
            // original bytes. An empty word reads back as an empty value.
            check(field.value.size() == texts[i].size(), "a word keeps its length");
        }
    }

    const std::string cut = platform::cutLogLine(built, cutAt);
    check(built.size() <= cutAt ? cut == built : cut.size() <= cutAt,
          "a line is cut only when longer than its bound, and then to it");
    check(printableOnly(cut), "a cut line holds only printable ASCII");
    // The second argument allows a closing mark only if the cut changed the line; an unchanged
    // line must parse by the strict form.
    check(parse(cut, cut != built).has_value(),
          "a cut line still reads back: no quote left open, no escape split");
    return 0;
}
