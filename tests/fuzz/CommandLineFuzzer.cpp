// Command-line expansion leaves no placeholder behind, and word splitting
// gives back exactly the words that were quoted into a line, in any of the
// three quoting forms; splitting what came out of splitting is stable.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nodes/CommandLine.h"
#include "platform/CommandWords.h"

namespace {

// Checks placeholder expansion and word splitting against simple models that are slow or work the
// other way round. The input first gives a node, a handle and a raw line, which is expanded and
// compared with expandedStepByStep; if the result splits, its words are quoted and split again.
// The rest of the input becomes words that are quoted in one of three forms, joined by blanks and
// split back. A broken property prints its name and aborts, which the fuzzer records as a crash.
void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

// Finds the letter in either case: for 'N' both "%N" and "%n" count. Writing the bound as i + 1
// keeps an empty text from wrapping size() - 1 around.
bool hasPlaceholder(const std::string& text, char letter) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && (text[i + 1] == letter || text[i + 1] == letter + ('a' - 'A'))) {
            return true;
        }
    }
    return false;
}

// The expansion step by step: the value put in front of the first placeholder,
// which is then deleted, until none is left (quadratic, for short texts only).
std::string expandedStepByStep(std::string text, int handle, int node) {
    // Changes ASCII letters only and keeps the length, so a position found in the upper-case copy
    // is valid in the text itself.
    const auto upper = [](std::string copy) {
        for (char& c : copy) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return copy;
    };
    for (const auto& [placeholder, value] :
         {std::pair<const char*, std::string>{"%N", std::to_string(node)},
          {"%H", std::to_string(handle)}}) {
        // With node 3, "a%n" becomes "a3%n" and then "a3". The inserted digits cannot form a
        // placeholder, so each pass leaves one fewer and the loop ends.
        for (std::size_t at; (at = upper(text).find(placeholder)) != std::string::npos;) {
            text.insert(at, value);
            // The insertion moved the placeholder behind the value, so it is looked up again
            // before its two characters go.
            text.erase(upper(text).find(placeholder), 2);
        }
    }
    return text;
}

std::string singleQuoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // A single quote cannot stand inside single quotes: the quoting is closed, an escaped
        // quote added, and the quoting opened again. The word it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string doubleQuoted(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        // These four characters keep a special meaning inside double quotes, so each needs a
        // backslash.
        if (c == '$' || c == '`' || c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// A newline cannot follow a backslash (the pair vanishes), so it is quoted.
std::string backslashed(const std::string& word) {
    // An empty word has no character to escape and would vanish from the line without the quotes.
    if (word.empty()) {
        return "''";
    }
    std::string out;
    for (char c : word) {
        out += c == '\n' ? std::string("'\n'") : std::string("\\") + c;
    }
    return out;
}

std::string quoted(const std::string& word, int form) {
    switch (form) {
        case 0:
            return singleQuoted(word);
        case 1:
            return doubleQuoted(word);
        default:
            return backslashed(word);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int node = input.ConsumeIntegralInRange(1, 1024);
    const int handle = input.ConsumeIntegralInRange(0, 1 << 20);

    const std::string line = input.ConsumeRandomLengthString(512);
    const std::string expanded = nodes::ExpandCommandLine(line, handle, node);
    check(expanded == expandedStepByStep(line, handle, node), "the same as step by step");
    check(!hasPlaceholder(expanded, 'N'), "no %N left");
    check(!hasPlaceholder(expanded, 'H'), "no %H left");
    // Other numbers are passed this time, so a placeholder left behind would change the text.
    check(nodes::ExpandCommandLine(expanded, handle + 1, node + 1) == expanded,
          "an expanded line has nothing left to expand");

    // An arbitrary line may not split at all, for example with a quote left open; then there are
    // no words to compare.
    if (const auto words = platform::splitCommandWords(expanded)) {
        std::string again;
        for (const std::string& word : *words) {
            again += quoted(word, 0) + " ";
        }
        const auto split = platform::splitCommandWords(again);
        check(split && *split == *words, "re-quoted words split back the same");
    }

    std::vector<std::string> words;
    std::string joined;
    // Words may be empty, which tests that they survive the round trip. The cap of 16 bounds the
    // work for one input.
    while (input.remaining_bytes() > 0 && words.size() < 16) {
        words.push_back(input.ConsumeRandomLengthString(64));
        const char* blanks[] = {" ", "\t", "\n", "  \t "};
        joined += quoted(words.back(), input.ConsumeIntegralInRange(0, 2)) +
                  blanks[input.ConsumeIntegralInRange(0, 3)];
    }
    const auto split = platform::splitCommandWords(joined);
    // check aborts on failure, so the next line never dereferences an empty result.
    check(split.has_value(), "quoted words always split");
    check(*split == words, "quoted words split back as they were");
    return 0;
}
