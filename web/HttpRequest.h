#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// One header field: the name in lower case, the value without the blanks
// around it.
struct THttpField {
    std::string Name;
    std::string Value;
};

// The head of one HTTP/1.x request; a body is never read.
struct THttpRequest {
    std::string Method;
    std::string Target;
    int MinorVersion = 1;  // HTTP/1.0 or HTTP/1.1
    std::vector<THttpField> Fields;

    // The first value of a field, or nullptr; LowerName in lower case.
    const std::string* Field(std::string_view LowerName) const;
    // Every value of a field, in order.
    std::vector<std::string_view> FieldValues(std::string_view LowerName) const;
    // The target's path, without its query.
    std::string_view Path() const;
};

// Bounds on what a caller may send before the server knows what it wants.
struct THttpLimits {
    std::size_t MaxRequestLine = 4096;
    std::size_t MaxFieldLine = 8192;
    std::size_t MaxFields = 64;
    std::size_t MaxHead = 16384;
};

enum class THeadState { Incomplete, Complete, Bad };

struct THeadResult {
    THeadState State = THeadState::Incomplete;
    // For Bad: the status to answer with (400, 414, 431, 501 or 505).
    int Status = 0;
    // For Complete: the bytes of the head, its empty line included.
    std::size_t Length = 0;
    THttpRequest Request;
};

// Parses the head of a request from the bytes received so far. Lines end with
// CR LF or LF alone; empty lines before the request line are skipped (and
// counted in Length); anything else that RFC 9112 does not allow in a head is
// Bad, and so is anything beyond the limits, as soon as it is seen.
THeadResult ParseRequestHead(std::string_view Bytes, const THttpLimits& Limits = {});

// Whether a comma-separated field value lists Token (without regard to case).
bool FieldListHas(std::string_view Value, std::string_view Token);

// The elements of a comma-separated field value, without the blanks around them
// and without empty ones.
std::vector<std::string_view> FieldListItems(std::string_view Value);

}  // namespace web
