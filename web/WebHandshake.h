#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/HttpRequest.h"

namespace web {

// How a caller's bytes travel in WebSocket messages. Binary (no subprotocol,
// or "binary") sends them as they are in binary messages; "base64", which
// WebSocket-to-TCP proxies offer, as base64 text in text messages.
enum class TSubprotocol { None, Binary, Base64 };

std::string_view SubprotocolName(TSubprotocol Protocol);

// One file of the bundled page, served by its exact path.
struct TPageFile {
    std::string_view Path;
    std::string_view ContentType;
    std::string_view Body;
    std::string_view GzipBody;  // empty: served as it is
    std::string_view ETag;      // quoted; empty: no validator
};

enum class TRouteAction { ServeFile, StartCaller, Reply };

// What to do with a request.
struct TRoute {
    TRouteAction Action = TRouteAction::Reply;
    int Status = 0;                              // Reply: the status to answer with
    const TPageFile* File = nullptr;             // ServeFile
    TSubprotocol Protocol = TSubprotocol::None;  // StartCaller
    std::string Accept;                          // StartCaller: Sec-WebSocket-Accept
};

// Decides from the head alone: GET of a page file by its exact path, an
// upgrade request (on any path) that RFC 6455 accepts, or an error status.
// Origins, when set, lists the pages (scheme://host[:port]) allowed to start
// a caller; a request without Origin (not from a browser) is allowed.
TRoute RouteRequest(const THttpRequest& Request, std::span<const TPageFile> Files,
                    const std::optional<std::vector<std::string>>& Origins);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view Key);

// The 101 answer that starts a caller.
std::string UpgradeResponse(const TRoute& Route);
// The answer to a GET of a page file: 304 with no body when the browser's
// copy is current (If-None-Match), else 200 with the body, gzip-compressed
// when the browser accepts that (Accept-Encoding).
struct TFileAnswer {
    std::string Head;
    std::string_view Body;
};
TFileAnswer FileAnswer(const THttpRequest& Request, const TPageFile& File);
// A complete answer with a status and a one-line text.
std::string StatusResponse(int Status);

}  // namespace web
