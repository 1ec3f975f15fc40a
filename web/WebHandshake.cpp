/*
 * Decides what a parsed HTTP request gets and builds the text of the answer, without touching a
 * socket or keeping state between calls. RouteRequest turns the head into a route;
 * UpgradeResponse, FileAnswer and StatusResponse then write the answer for its action. An accepted
 * upgrade carries its accept value and subprotocol in the route, while FileAnswer reads the
 * request again for its caching and compression fields. Routes and file answers point into the
 * page files instead of copying them, so those files must outlive both.
 */
#include "web/WebHandshake.h"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <cstdint>

#include "platform/AsciiText.h"

namespace web {
namespace {

constexpr std::string_view WebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view WithoutTrailingSlash(std::string_view Text) {
    while (!Text.empty() && Text.back() == '/') {
        Text.remove_suffix(1);
    }
    return Text;
}

// A key is the base64 form of 16 bytes: exactly 24 characters.
bool IsValidKey(std::string_view Key) {
    // Checking the size first also bounds the decoding: the buffer below is sized for 24
    // characters.
    if (Key.size() != 24) {
        return false;
    }
    base64_decode_ctx decoder;
    base64_decode_init(&decoder);
    std::uint8_t decoded[BASE64_DECODE_LENGTH(24)];
    std::size_t length = sizeof decoded;
    // Length comes back as the number of bytes decoded. The test for 16 is needed besides the
    // size: 24 characters without padding decode to 18 bytes, and with a single "=" to 17. The
    // final call refuses input that stops in the middle of a group.
    return base64_decode_update(&decoder, &length, decoded, Key.size(), Key.data()) == 1 &&
           base64_decode_final(&decoder) == 1 && length == 16;
}

bool OriginAllowed(const std::string* Origin,
                   const std::optional<std::vector<std::string>>& Origins) {
    // Unset Origins means no check at all, but a list that is set and empty refuses every request
    // that carries an Origin.
    if (!Origins || Origin == nullptr) {
        return true;
    }
    const std::string_view origin = WithoutTrailingSlash(*Origin);
    return std::any_of(Origins->begin(), Origins->end(), [origin](const std::string& allowed) {
        return platform::equalsIgnoringAsciiCase(WithoutTrailingSlash(allowed), origin);
    });
}

// The first subprotocol in the client's order that we speak; None when it
// offers none. When it offers only others, the answer names none and the
// client ends the connection itself, as RFC 6455 has it.
TSubprotocol ChooseSubprotocol(const THttpRequest& Request) {
    for (const std::string_view value : Request.FieldValues("sec-websocket-protocol")) {
        for (const std::string_view offered : FieldListItems(value)) {
            // Names are matched exactly, case included. An offer of "chat, base64, binary" gives
            // Base64: the unknown name is passed over and the client's order decides between the
            // other two.
            if (offered == "binary") {
                return TSubprotocol::Binary;
            }
            if (offered == "base64") {
                return TSubprotocol::Base64;
            }
        }
    }
    return TSubprotocol::None;
}

// Ends routing with an error status; StatusResponse later turns the number into the full answer.
TRoute Reply(int Status) {
    TRoute route;
    route.Action = TRouteAction::Reply;
    route.Status = Status;
    return route;
}

std::string_view ReasonPhrase(int Status) {
    switch (Status) {
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 414:
            return "URI Too Long";
        case 426:
            return "Upgrade Required";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        // A status without an entry still gets a phrase, so a new one should be added above as
        // well.
        default:
            return "Error";
    }
}

// Whether Accept-Encoding takes gzip: named, or covered by "*", and not
// with q=0 (RFC 9110 12.5.3). No field at all means no preference, which we
// take as identity, as browsers always send the field.
bool AcceptsGzip(const THttpRequest& Request) {
    // Kept apart so that a named gzip outranks "*" in whichever order they come: "*;q=0, gzip"
    // accepts and "gzip;q=0, *" refuses. Unset means not mentioned; when one is mentioned twice,
    // the later mention counts.
    std::optional<bool> gzip;
    std::optional<bool> any;
    for (const std::string_view value : Request.FieldValues("accept-encoding")) {
        for (std::string_view item : FieldListItems(value)) {
            bool refused = false;
            if (const std::size_t semicolon = item.find(';'); semicolon != std::string_view::npos) {
                const std::string_view parameter = platform::trimBlanks(item.substr(semicolon + 1));
                item = item.substr(0, semicolon);
                if (parameter.size() >= 2 && platform::lowerAscii(parameter[0]) == 'q' &&
                    parameter[1] == '=') {
                    const std::string_view weight = parameter.substr(2);
                    // A weight is zero when it has nothing but zeros and dots: "0" and "0.000"
                    // refuse, while "0.5" stops at the 5 and accepts. Weights above zero are not
                    // ranked.
                    refused =
                        !weight.empty() && weight.find_first_not_of("0.") == std::string_view::npos;
                }
            }
            // Cutting at the semicolon can leave a blank behind, as in "gzip ;q=1", which would
            // spoil the comparisons below.
            item = platform::trimBlanks(item);
            if (platform::equalsIgnoringAsciiCase(item, "gzip") ||
                platform::equalsIgnoringAsciiCase(item, "x-gzip")) {
                gzip = !refused;
            } else if (item == "*") {
                any = !refused;
            }
        }
    }
    return gzip.value_or(any.value_or(false));
}

// Whether If-None-Match names the tag, or is "*"; compared weakly, as
// RFC 9110 13.1.2 has it for this field.
bool ListsTag(const THttpRequest& Request, std::string_view Tag) {
    for (const std::string_view value : Request.FieldValues("if-none-match")) {
        for (std::string_view item : FieldListItems(value)) {
            if (item == "*") {
                return true;
            }
            // Dropping the weak mark makes W/"abc" match the tag "abc"; the quotes are part of
            // both sides of the comparison.
            if (item.substr(0, 2) == "W/") {
                item.remove_prefix(2);
            }
            if (item == Tag) {
                return true;
            }
        }
    }
    return false;
}

// Ends its own line but not the head, so callers add their fields and the blank line.
std::string StatusLine(int Status) {
    return "HTTP/1.1 " + std::to_string(Status) + " " + std::string(ReasonPhrase(Status)) + "\r\n";
}

}  // namespace

std::string_view SubprotocolName(TSubprotocol Protocol) {
    switch (Protocol) {
        case TSubprotocol::Binary:
            return "binary";
        case TSubprotocol::Base64:
            return "base64";
        // None has no name to send; UpgradeResponse leaves the whole field out in that case.
        case TSubprotocol::None:
            break;
    }
    return "";
}

// The checks run from general to specific, and the first that fails sets the status: 405 for the
// method, 404 for an unknown path, 400 for a malformed upgrade, 426 for the version, 403 for the
// origin. A request with both a bad key and a wrong version therefore gets 400.
TRoute RouteRequest(const THttpRequest& Request, std::span<const TPageFile> Files,
                    const std::optional<std::vector<std::string>>& Origins) {
    if (Request.Method != "GET") {
        return Reply(405);
    }
    const std::string* upgrade = Request.Field("upgrade");
    // Either sign is enough to count as an upgrade attempt. A request with a key but no Upgrade
    // field is then answered 400 below, not with a page or a 404.
    const bool wantsWebSocket = (upgrade != nullptr && FieldListHas(*upgrade, "websocket")) ||
                                Request.Field("sec-websocket-key") != nullptr;
    if (!wantsWebSocket) {
        const std::string_view path = Request.Path();
        for (const TPageFile& file : Files) {
            if (file.Path == path) {
                TRoute route;
                route.Action = TRouteAction::ServeFile;
                // Points at the element in Files, so the route must not be used after that array
                // is gone.
                route.File = &file;
                return route;
            }
        }
        return Reply(404);
    }

    const std::string* connection = Request.Field("connection");
    const std::string* key = Request.Field("sec-websocket-key");
    // The null tests stand before the dereferences and rely on short-circuit evaluation. A
    // repeated key field is refused even when its first value is valid, since the accept value
    // must answer one definite key.
    if (Request.MinorVersion != 1 || upgrade == nullptr || !FieldListHas(*upgrade, "websocket") ||
        connection == nullptr || !FieldListHas(*connection, "upgrade") || key == nullptr ||
        Request.FieldValues("sec-websocket-key").size() != 1 || !IsValidKey(*key)) {
        return Reply(400);
    }
    const std::string* version = Request.Field("sec-websocket-version");
    if (version == nullptr || *version != "13") {
        // StatusResponse adds the version spoken here to a 426, so the client can learn what to
        // retry with.
        return Reply(426);
    }
    if (!OriginAllowed(Request.Field("origin"), Origins)) {
        return Reply(403);
    }
    TRoute route;
    route.Action = TRouteAction::StartCaller;
    route.Protocol = ChooseSubprotocol(Request);
    route.Accept = WebSocketAccept(*key);
    return route;
}

// Hashes the key's text as received, not its 16 decoded bytes, followed directly by the GUID. The
// client computes the same value and drops the connection if they differ.
std::string WebSocketAccept(std::string_view Key) {
    sha1_ctx hash;
    sha1_init(&hash);
    sha1_update(&hash, Key.size(), reinterpret_cast<const std::uint8_t*>(Key.data()));
    sha1_update(&hash, WebSocketGuid.size(),
                reinterpret_cast<const std::uint8_t*>(WebSocketGuid.data()));
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&hash, sizeof digest, digest);
    // A SHA-1 digest has 20 bytes, which makes 28 base64 characters with padding. The raw encoder
    // writes exactly that many and no terminating zero, so the string must have its full size
    // beforehand.
    std::string accept(BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE), '\0');
    base64_encode_raw(accept.data(), sizeof digest, digest);
    return accept;
}

std::string UpgradeResponse(const TRoute& Route) {
    std::string response = StatusLine(101);
    response += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    response += Route.Accept;
    response += "\r\n";
    // The field is left out when nothing was chosen, because a client must fail a connection that
    // names a subprotocol it did not offer.
    if (Route.Protocol != TSubprotocol::None) {
        response += "Sec-WebSocket-Protocol: ";
        response += SubprotocolName(Route.Protocol);
        response += "\r\n";
    }
    // The blank line ends the head; whatever is sent after it is read as WebSocket frames.
    response += "\r\n";
    return response;
}

// Settles the form of the body first, since the tag, the 304 decision and the length depend on it.
// The returned Body is a view into File and stays empty for a 304.
TFileAnswer FileAnswer(const THttpRequest& Request, const TPageFile& File) {
    const bool gzip = !File.GzipBody.empty() && AcceptsGzip(Request);
    // The compressed body is another representation, so it has a tag of its own.
    std::string tag(File.ETag);
    if (gzip && !tag.empty()) {
        // Inserts before the closing quote, so "abc" becomes "abc-gzip" with the quotes still
        // around it. This relies on ETag being quoted, as TPageFile states.
        tag.insert(tag.size() - 1, "-gzip");
    }
    // Both tags name the same content: a copy kept in either form is current.
    const bool current =
        !File.ETag.empty() && (ListsTag(Request, File.ETag) || ListsTag(Request, tag));
    TFileAnswer answer;
    answer.Head = StatusLine(current ? 304 : 200);
    // A browser asks again at every use (no-cache), so a page changed by an
    // upgrade is never shown stale, and an unchanged one costs only a 304.
    answer.Head += "Cache-Control: no-cache\r\n";
    if (!tag.empty()) {
        answer.Head += "ETag: " + tag + "\r\n";
    }
    // Sent whenever a compressed form exists, also with the plain body and with a 304, so that a
    // cache does not hand one browser's form to another that cannot read it.
    if (!File.GzipBody.empty()) {
        answer.Head += "Vary: Accept-Encoding\r\n";
    }
    if (!current) {
        answer.Body = gzip ? File.GzipBody : File.Body;
        answer.Head += "Content-Type: ";
        answer.Head += File.ContentType;
        if (gzip) {
            answer.Head += "\r\nContent-Encoding: gzip";
        }
        // Counts the bytes of the form chosen above, so for gzip it is the compressed size.
        answer.Head += "\r\nContent-Length: " + std::to_string(answer.Body.size()) +
                       "\r\nX-Content-Type-Options: nosniff\r\n"
                       // Everything the page uses comes from here ('self' covers ws: and wss:
                       // to this host); the terminal sets styles inline.
                       "Content-Security-Policy: default-src 'self'; style-src 'self' "
                       "'unsafe-inline'\r\n";
    }
    answer.Head += "Connection: close\r\n\r\n";
    return answer;
}

std::string StatusResponse(int Status) {
    // The text repeats the status line: 404 gives "404 Not Found" and a newline, 14 bytes, which
    // is the Content-Length sent.
    const std::string body =
        std::to_string(Status) + " " + std::string(ReasonPhrase(Status)) + "\n";
    std::string response = StatusLine(Status);
    // HTTP requires a 405 to list the methods that are allowed.
    if (Status == 405) {
        response += "Allow: GET\r\n";
    }
    if (Status == 426) {
        response += "Sec-WebSocket-Version: 13\r\n";
    }
    response += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return response;
}

}  // namespace web
