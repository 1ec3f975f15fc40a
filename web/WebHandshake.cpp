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
    if (Key.size() != 24) {
        return false;
    }
    base64_decode_ctx decoder;
    base64_decode_init(&decoder);
    std::uint8_t decoded[BASE64_DECODE_LENGTH(24)];
    std::size_t length = sizeof decoded;
    return base64_decode_update(&decoder, &length, decoded, Key.size(), Key.data()) == 1 &&
           base64_decode_final(&decoder) == 1 && length == 16;
}

bool OriginAllowed(const std::string* Origin,
                   const std::optional<std::vector<std::string>>& Origins) {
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
        default:
            return "Error";
    }
}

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
        case TSubprotocol::None:
            break;
    }
    return "";
}

TRoute RouteRequest(const THttpRequest& Request, std::span<const TPageFile> Files,
                    const std::optional<std::vector<std::string>>& Origins) {
    if (Request.Method != "GET") {
        return Reply(405);
    }
    const std::string* upgrade = Request.Field("upgrade");
    const bool wantsWebSocket = (upgrade != nullptr && FieldListHas(*upgrade, "websocket")) ||
                                Request.Field("sec-websocket-key") != nullptr;
    if (!wantsWebSocket) {
        const std::string_view path = Request.Path();
        for (const TPageFile& file : Files) {
            if (file.Path == path) {
                TRoute route;
                route.Action = TRouteAction::ServeFile;
                route.File = &file;
                return route;
            }
        }
        return Reply(404);
    }

    const std::string* connection = Request.Field("connection");
    const std::string* key = Request.Field("sec-websocket-key");
    if (Request.MinorVersion != 1 || upgrade == nullptr || !FieldListHas(*upgrade, "websocket") ||
        connection == nullptr || !FieldListHas(*connection, "upgrade") || key == nullptr ||
        Request.FieldValues("sec-websocket-key").size() != 1 || !IsValidKey(*key)) {
        return Reply(400);
    }
    const std::string* version = Request.Field("sec-websocket-version");
    if (version == nullptr || *version != "13") {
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

std::string WebSocketAccept(std::string_view Key) {
    sha1_ctx hash;
    sha1_init(&hash);
    sha1_update(&hash, Key.size(), reinterpret_cast<const std::uint8_t*>(Key.data()));
    sha1_update(&hash, WebSocketGuid.size(),
                reinterpret_cast<const std::uint8_t*>(WebSocketGuid.data()));
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&hash, sizeof digest, digest);
    std::string accept(BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE), '\0');
    base64_encode_raw(accept.data(), sizeof digest, digest);
    return accept;
}

std::string UpgradeResponse(const TRoute& Route) {
    std::string response = StatusLine(101);
    response += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    response += Route.Accept;
    response += "\r\n";
    if (Route.Protocol != TSubprotocol::None) {
        response += "Sec-WebSocket-Protocol: ";
        response += SubprotocolName(Route.Protocol);
        response += "\r\n";
    }
    response += "\r\n";
    return response;
}

std::string FileResponseHead(const TPageFile& File) {
    std::string head = StatusLine(200);
    head += "Content-Type: ";
    head += File.ContentType;
    head += "\r\nContent-Length: " + std::to_string(File.Body.size()) +
            "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
            // Everything the page uses comes from here ('self' covers ws: and wss: to this
            // host); the terminal sets styles inline.
            "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'\r\n"
            "Connection: close\r\n\r\n";
    return head;
}

std::string StatusResponse(int Status) {
    const std::string body =
        std::to_string(Status) + " " + std::string(ReasonPhrase(Status)) + "\n";
    std::string response = StatusLine(Status);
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
