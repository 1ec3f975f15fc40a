#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/WebHandshake.h"

struct wslay_event_context;
struct base64_decode_ctx;

namespace web {

// One caller's WebSocket (RFC 6455, server side, through wslay) on a
// non-blocking socket that the link does not own. Bytes from the browser,
// taken out of text and binary messages (and out of base64 under that
// subprotocol), collect in Inbound() for the BBS; bytes for the browser go out
// in messages. Both sides are bounded: the link reads no more while Inbound()
// holds InboundLimit bytes or while MaxUnsentPongs pongs may wait unsent (a
// ping flood from a browser that does not read), and its owner sends no more
// while OutboundFull(). Protocol errors close the WebSocket as RFC 6455 says
// (1002, 1007, 1009); ping gets pong.
class TWebSocketLink {
public:
    static constexpr std::size_t InboundLimit = 64 * 1024;
    static constexpr std::size_t OutboundLimit = 128 * 1024;
    // Each queued message is a copy of its own in wslay: a BBS that writes a
    // byte at a time must not queue a message per byte without bound.
    static constexpr std::size_t MaxQueuedMessages = 256;
    static constexpr int MaxUnsentPongs = 16;
    static constexpr std::size_t MaxFramePayload = 1024 * 1024;

    // Received: bytes that came after the handshake's head in the same read.
    TWebSocketLink(int Socket, TSubprotocol Protocol, std::string Received = {});
    ~TWebSocketLink();
    TWebSocketLink(const TWebSocketLink&) = delete;
    TWebSocketLink& operator=(const TWebSocketLink&) = delete;

    // Whether to poll the socket for reading / writing now.
    bool WantsRead() const;
    bool WantsWrite() const;
    // Reads what the socket has (until it would block, or Inbound() is full).
    void Read();
    // Sends what is queued until the socket would block.
    void Write();

    // Queues Bytes as one message to the browser; false once that is no
    // longer possible (closing, or the link failed).
    bool Send(std::string_view Bytes);
    std::size_t QueuedBytes() const;
    // Whether the owner is to queue nothing more until some of it has gone.
    bool OutboundFull() const;

    // Starts the closing handshake with Code (1000: the call is over) once
    // every queued message has gone out; nothing more is queued after it.
    void Close(std::uint16_t Code);

    // The browser's bytes for the BBS, oldest first; the owner erases what it has passed on.
    std::string& Inbound() { return FInbound; }

    // No more bytes will come from the browser (it closed, failed or went).
    bool InputEnded() const;
    // Nothing can be sent any more: a close has gone out, or the socket failed.
    bool OutputEnded() const;
    // The socket failed or the peer went without a closing handshake.
    bool Failed() const { return FFailed; }
    bool CloseReceived() const;

private:
    friend struct TWslayCallbacks;

    void TakePayload(const std::uint8_t* Data, std::size_t Length);
    void FailPayload(std::uint16_t Code);
    // How many of the bytes just read come before a frame header that breaks
    // a rule wslay would report only as a bare failure (a control frame over
    // 125 bytes or in pieces, a length in more bytes than it needs) or would
    // pass (a close with a one-byte payload), so that
    // the close can say 1002; all of them when there is none.
    std::size_t ScanFrameHeaders(const std::uint8_t* Data, std::size_t Length);

    int FSocket;
    TSubprotocol FProtocol;
    wslay_event_context* FContext = nullptr;
    std::string FReceived;  // read before the link existed, served first
    std::size_t FReceivedUsed = 0;
    std::string FInbound;
    std::uint8_t FFrameOpcode = 0;  // of the frame being received
    bool FFrameFinal = false;
    bool FPayloadBad = false;
    // nettle's, behind a pointer: web links nettle privately.
    std::unique_ptr<base64_decode_ctx> FDecoder;
    bool FFailed = false;
    std::uint16_t FCloseCode = 0;  // a close that waits for the queue to empty
    // Where the scan is in the stream of frames: a header's bytes so far, or
    // the payload still to pass.
    std::uint8_t FHeader[14] = {};
    std::size_t FHeaderHave = 0;
    std::size_t FHeaderNeed = 2;
    std::uint64_t FPayloadLeft = 0;
    bool FBadHeader = false;
    // Pongs that wslay queued since everything queued last went out, and
    // whether the last send would have blocked.
    int FPongsUnsent = 0;
    bool FSendBlocked = false;
};

}  // namespace web
