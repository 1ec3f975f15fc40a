/*
 * Parses the head of an HTTP/1.x request from the bytes received so far. ParseRequestHead keeps
 * nothing between calls and starts again at the first byte, so a caller can repeat it with a
 * longer buffer. It takes lines from LineAt, checks their size before asking whether they are
 * complete, and hands them to ParseRequestLine and ParseField, which return 0 or the HTTP status
 * to refuse with. ParseField stores names in lower case, and the lookups compare them exactly, so
 * they must be asked in lower case.
 */
#include "web/HttpRequest.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace web {
namespace {

bool IsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view Text) {
    return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
    });
}

// One line of the head: its text without the line end, and where the next starts.
struct TLine {
    // A view into the caller's bytes, valid only as long as they are.
    std::string_view Text;
    std::size_t Next = 0;
    bool Complete = false;
    bool Bad = false;  // a CR that is not followed by LF
};

// A line ends at LF, with or without a CR before it: "a\r\nb" from 0 gives the text "a" and Next
// 3.
TLine LineAt(std::string_view Bytes, std::size_t Start) {
    TLine line;
    const std::size_t lineFeed = Bytes.find('\n', Start);
    const std::size_t end = lineFeed == std::string_view::npos ? Bytes.size() : lineFeed;
    std::string_view text = Bytes.substr(Start, end - Start);
    if (lineFeed != std::string_view::npos && !text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    // In an unfinished line the last CR stays in the text and sets Bad, although its LF may still
    // be on the way. Callers must therefore look at Complete before Bad.
    line.Bad = text.find('\r') != std::string_view::npos;
    line.Text = text;
    line.Complete = lineFeed != std::string_view::npos;
    line.Next = line.Complete ? lineFeed + 1 : Bytes.size();
    return line;
}

// Starts from a fresh result, so a refusal carries nothing of the request parsed up to then.
THeadResult Bad(int Status) {
    THeadResult result;
    result.State = THeadState::Bad;
    result.Status = Status;
    return result;
}

// "METHOD SP TARGET SP HTTP/1.x", with single spaces.
int ParseRequestLine(std::string_view Line, THttpRequest& Request) {
    const std::size_t firstSpace = Line.find(' ');
    if (firstSpace == std::string_view::npos) {
        return 400;
    }
    const std::size_t secondSpace = Line.find(' ', firstSpace + 1);
    // A third space is refused too, so a target with a blank in it cannot be read in two ways.
    if (secondSpace == std::string_view::npos ||
        Line.find(' ', secondSpace + 1) != std::string_view::npos) {
        return 400;
    }
    const std::string_view method = Line.substr(0, firstSpace);
    const std::string_view target = Line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string_view version = Line.substr(secondSpace + 1);
    if (!IsToken(method) || target.empty() ||
        !std::all_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            // Printable ASCII only: control characters and bytes from 0x7f up are refused.
            return u > 0x20 && u < 0x7f;
        })) {
        return 400;
    }
    // The size is checked first, which keeps the indexes after it in range.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return 400;
    }
    // A well-formed version with another major number gets its own status: "HTTP/2.0" gives 505,
    // while "HTTP/x.1" has already given 400.
    if (version[5] != '1') {
        return 505;
    }
    Request.Method = std::string(method);
    Request.Target = std::string(target);
    // Any higher minor version counts as 1, so "HTTP/1.7" is held to the rules of 1.1.
    Request.MinorVersion = version[7] == '0' ? 0 : 1;
    return 0;
}

// "name: value", the name a token straight before the colon.
int ParseField(std::string_view Line, THttpRequest& Request) {
    // The first colon divides the line, so "Host: a:80" has the value "a:80".
    const std::size_t colon = Line.find(':');
    if (colon == std::string_view::npos) {
        return 400;
    }
    const std::string_view name = Line.substr(0, colon);
    if (!IsToken(name)) {
        return 400;  // also a blank before the colon, which smuggling relies on
    }
    const std::string_view value = platform::trimBlanks(Line.substr(colon + 1));
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // A tab inside the value is allowed, and so are bytes from 0x80 up; other control
        // characters are not.
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            return 400;
        }
    }
    THttpField field;
    field.Name.reserve(name.size());
    for (const char c : name) {
        field.Name += platform::lowerAscii(c);
    }
    field.Value = std::string(value);
    Request.Fields.push_back(std::move(field));
    return 0;
}

}  // namespace

// Gives the first field of that name when it is repeated; FieldValues gives them all. The pointer
// holds only while Fields is unchanged.
const std::string* THttpRequest::Field(std::string_view LowerName) const {
    for (const THttpField& field : Fields) {
        if (field.Name == LowerName) {
            return &field.Value;
        }
    }
    return nullptr;
}

// Keeps the order in which the fields came, which matters where repeated fields form one list. The
// views point into Fields.
std::vector<std::string_view> THttpRequest::FieldValues(std::string_view LowerName) const {
    std::vector<std::string_view> values;
    for (const THttpField& field : Fields) {
        if (field.Name == LowerName) {
            values.emplace_back(field.Value);
        }
    }
    return values;
}

std::string_view THttpRequest::Path() const {
    const std::string_view target(Target);
    // Without a "?" find gives npos, and substr then takes the whole target: "/a?b=1" and "/a"
    // both give "/a".
    return target.substr(0, target.find('?'));
}

THeadResult ParseRequestHead(std::string_view Bytes, const THttpLimits& Limits) {
    THeadResult result;
    // Empty lines before the request line are ignored (RFC 9112, 2.2): some
    // clients end the request before with one more CR LF than it had.
    std::size_t start = 0;
    for (TLine empty = LineAt(Bytes, 0); empty.Complete && empty.Text.empty();
         empty = LineAt(Bytes, start)) {
        start = empty.Next;
        // Bounds the skipped lines by their bytes, so that a stream of empty lines cannot go on
        // without end.
        if (start > Limits.MaxRequestLine) {
            return Bad(400);
        }
    }
    const TLine requestLine = LineAt(Bytes, start);
    // Applies to an unfinished line as well, so an overlong one is refused without waiting for its
    // end.
    if (requestLine.Text.size() > Limits.MaxRequestLine) {
        return Bad(414);
    }
    if (!requestLine.Complete) {
        return result;
    }
    if (requestLine.Bad) {
        return Bad(400);
    }
    if (const int status = ParseRequestLine(requestLine.Text, result.Request); status != 0) {
        return Bad(status);
    }

    std::size_t at = requestLine.Next;
    std::size_t fields = 0;
    for (;;) {
        // Positions count from the first byte, so the request line and any skipped empty lines use
        // up part of MaxHead.
        if (at > Limits.MaxHead) {
            return Bad(431);
        }
        const TLine line = LineAt(Bytes, at);
        if (line.Text.size() > Limits.MaxFieldLine || at + line.Text.size() > Limits.MaxHead) {
            return Bad(431);
        }
        if (!line.Complete) {
            // The request may already hold some fields here, but the checks after the loop have
            // not run; only the Complete state vouches for it.
            return result;
        }
        if (line.Bad) {
            return Bad(400);
        }
        if (line.Text.empty()) {
            // Length includes the empty line and whatever was skipped at the start, so what
            // follows the head begins at that offset in Bytes.
            result.Length = line.Next;
            break;
        }
        if (platform::isBlank(line.Text.front())) {
            return Bad(400);  // a folded line, which HTTP/1.1 no longer allows
        }
        // Exactly MaxFields are accepted: with a limit of 2, the third field gives 431.
        if (++fields > Limits.MaxFields) {
            return Bad(431);
        }
        if (const int status = ParseField(line.Text, result.Request); status != 0) {
            return Bad(status);
        }
        at = line.Next;
    }

    const THttpRequest& request = result.Request;
    // A body would follow the head; none of our requests has one.
    if (request.Field("transfer-encoding") != nullptr) {
        // Refused whatever coding the field names.
        return Bad(501);
    }
    if (const std::string* length = request.Field("content-length");
        length != nullptr && *length != "0") {
        return Bad(400);
    }
    // HTTP/1.1 needs exactly one Host, so both a missing and a repeated one are refused; a 1.0
    // request is not checked.
    if (request.MinorVersion == 1 && request.FieldValues("host").size() != 1) {
        return Bad(400);
    }
    result.State = THeadState::Complete;
    return result;
}

// Splits at commas and drops empty items: " a,, b" gives "a" and "b". It knows no quoting, so a
// comma inside quotes divides as well. The items are views into the text behind Value.
std::vector<std::string_view> FieldListItems(std::string_view Value) {
    std::vector<std::string_view> items;
    while (!Value.empty()) {
        const std::size_t comma = Value.find(',');
        const std::string_view item = platform::trimBlanks(Value.substr(0, comma));
        if (!item.empty()) {
            items.push_back(item);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        Value.remove_prefix(comma + 1);
    }
    return items;
}

// Compares whole items without regard to case: "keep-alive, Upgrade" has "upgrade" but not "up".
bool FieldListHas(std::string_view Value, std::string_view Token) {
    const auto items = FieldListItems(Value);
    return std::any_of(items.begin(), items.end(), [Token](std::string_view item) {
        return platform::equalsIgnoringAsciiCase(item, Token);
    });
}

}  // namespace web
