/*
 * Runs the server's end of a WebSocket as a state machine that its owner drives: Read() and
 * Write() call into wslay, and wslay calls back into static functions that do the socket calls and
 * keep the link's state. Incoming bytes pass a header scan, then wslay's parser, then a payload
 * step that decodes base64 where needed and appends to FInbound. Outgoing messages wait in wslay's
 * queue until Write(). Broken rules found here queue a close frame and stop reading, whereas
 * FFailed marks a dead stream and makes reading, writing and queueing do nothing.
 */
#include "web/WebSocketLink.h"

#include <nettle/base64.h>
#include <sys/socket.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace web {

// wslay's callbacks, which reach into the link they were given.
struct TWslayCallbacks {
    // Serves FReceived before the socket so that the stream keeps its order. A pause is reported
    // as WSLAY_ERR_WOULDBLOCK; only the end of the stream or a socket error sets FFailed here.
    static ssize_t Receive(wslay_event_context_ptr Context, std::uint8_t* Buffer,
                           std::size_t Length, int, void* Data) {
        auto& link = *static_cast<TWebSocketLink*>(Data);
        // Back-pressure: with the BBS's buffer full, or pongs waiting that the
        // browser does not take, the browser waits in the socket.
        if (link.FInbound.size() >= TWebSocketLink::InboundLimit ||
            link.FPongsUnsent >= TWebSocketLink::MaxUnsentPongs || link.FBadHeader) {
            // A bad header found behind good bytes is acted on here, one call later, once wslay
            // has had those bytes. The would-block answer leaves FFailed clear; with it set,
            // Write() would never send the close.
            if (link.FBadHeader) {
                FailProtocol(Context);
            }
            wslay_event_set_error(Context, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        ssize_t n = 0;
        if (link.FReceivedUsed < link.FReceived.size()) {
            n = static_cast<ssize_t>(std::min(Length, link.FReceived.size() - link.FReceivedUsed));
            std::copy_n(link.FReceived.data() + link.FReceivedUsed, n, Buffer);
            link.FReceivedUsed += static_cast<std::size_t>(n);
            if (link.FReceivedUsed == link.FReceived.size()) {
                // The swap gives the buffer's memory back, which clear() need not do.
                std::string().swap(link.FReceived);
                link.FReceivedUsed = 0;
            }
        } else {
            n = ::recv(link.FSocket, Buffer, Length, MSG_DONTWAIT);
        }
        if (n > 0) {
            // Each byte is scanned once, before wslay sees it, so both stay at the same place in
            // the stream. If 50 bytes arrive and a bad header starts at offset 30, wslay gets 30
            // and the other 20 are dropped; at offset 0 the close is queued at once.
            const std::size_t good = link.ScanFrameHeaders(Buffer, static_cast<std::size_t>(n));
            if (good > 0) {
                return static_cast<ssize_t>(good);
            }
            FailProtocol(Context);
            wslay_event_set_error(Context, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            wslay_event_set_error(Context, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        link.FFailed = true;  // the end of the stream, or a reset
        wslay_event_set_error(Context, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }

    // A protocol error that wslay would answer with a close without a code.
    static void FailProtocol(wslay_event_context_ptr Context) {
        wslay_event_queue_close(Context, WSLAY_CODE_PROTOCOL_ERROR, nullptr, 0);
        wslay_event_shutdown_read(Context);
    }

    static ssize_t Send(wslay_event_context_ptr Context, const std::uint8_t* Bytes,
                        std::size_t Length, int Flags, void* Data) {
        auto& link = *static_cast<TWebSocketLink*>(Data);
        const int more = (Flags & WSLAY_MSG_MORE) != 0 ? MSG_MORE : 0;
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which by
        // default ends the process. MSG_MORE lets the kernel join pieces into fuller packets.
        // After a short count wslay offers the rest again.
        const ssize_t n = ::send(link.FSocket, Bytes, Length, MSG_DONTWAIT | MSG_NOSIGNAL | more);
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            link.FSendBlocked = true;
            wslay_event_set_error(Context, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        link.FFailed = true;
        wslay_event_set_error(Context, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }

    // Only a client masks; a server never asks for a mask.
    static int Mask(wslay_event_context_ptr, std::uint8_t* Buffer, std::size_t Length, void*) {
        std::fill_n(Buffer, Length, 0);
        return 0;
    }

    static void FrameStart(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* Arg,
                           void* Data) {
        auto& link = *static_cast<TWebSocketLink*>(Data);
        // Kept in the link because the chunk and end callbacks are not told the opcode. A ping
        // between two fragments overwrites it, and the next fragment sets it anew.
        link.FFrameOpcode = Arg->opcode;
        link.FFrameFinal = Arg->fin != 0;
        if (Arg->opcode == WSLAY_PING) {
            ++link.FPongsUnsent;  // wslay queues the pong itself
        }
        // A continuation frame leaves the decoder alone, so a base64 group may span two fragments
        // of one message.
        if (Arg->opcode == WSLAY_TEXT_FRAME || Arg->opcode == WSLAY_BINARY_FRAME) {
            base64_decode_init(link.FDecoder.get());  // each message is base64 of its own
        }
    }

    static void FrameChunk(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* Arg,
                           void* Data) {
        auto& link = *static_cast<TWebSocketLink*>(Data);
        if (link.FFrameOpcode == WSLAY_TEXT_FRAME || link.FFrameOpcode == WSLAY_BINARY_FRAME ||
            link.FFrameOpcode == WSLAY_CONTINUATION_FRAME) {
            link.TakePayload(Arg->data, Arg->data_length);
        }
    }

    static void FrameEnd(wslay_event_context_ptr, void* Data) {
        auto& link = *static_cast<TWebSocketLink*>(Data);
        const bool dataFrame = link.FFrameOpcode == WSLAY_TEXT_FRAME ||
                               link.FFrameOpcode == WSLAY_BINARY_FRAME ||
                               link.FFrameOpcode == WSLAY_CONTINUATION_FRAME;
        // The final check passes only if no bits are left over: "QUI=" is complete, "QUI" is not
        // and closes with 1007. A fragment that is not the last goes unchecked, since the next may
        // finish its group.
        if (dataFrame && link.FFrameFinal && link.FProtocol == TSubprotocol::Base64 &&
            !link.FPayloadBad && base64_decode_final(link.FDecoder.get()) != 1) {
            link.FailPayload(WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA);
        }
    }
};

// wslay holds the link's address as callback data, so the link must stay where it was built.
TWebSocketLink::TWebSocketLink(int Socket, TSubprotocol Protocol, std::string Received)
    : FSocket(Socket),
      FProtocol(Protocol),
      FReceived(std::move(Received)),
      FDecoder(std::make_unique<base64_decode_ctx>()) {
    wslay_event_callbacks callbacks{};
    callbacks.recv_callback = &TWslayCallbacks::Receive;
    callbacks.send_callback = &TWslayCallbacks::Send;
    callbacks.genmask_callback = &TWslayCallbacks::Mask;
    callbacks.on_frame_recv_start_callback = &TWslayCallbacks::FrameStart;
    callbacks.on_frame_recv_chunk_callback = &TWslayCallbacks::FrameChunk;
    callbacks.on_frame_recv_end_callback = &TWslayCallbacks::FrameEnd;
    // The destructor does not run when a constructor throws, so nothing may need freeing by hand
    // at this point.
    if (wslay_event_context_server_init(&FContext, &callbacks, this) != 0) {
        throw std::bad_alloc();
    }
    // Data frames stream through in pieces: no message is ever held whole.
    wslay_event_config_set_no_buffering(FContext, 1);
    wslay_event_config_set_max_recv_msg_length(FContext, MaxFramePayload);
    base64_decode_init(FDecoder.get());
}

TWebSocketLink::~TWebSocketLink() {
    wslay_event_context_free(FContext);
}

bool TWebSocketLink::WantsRead() const {
    // Repeats the pause conditions of Receive. Without them the owner's poll would keep reporting
    // a readable socket from which Read() takes nothing.
    return !FFailed && wslay_event_want_read(FContext) != 0 && FInbound.size() < InboundLimit &&
           FPongsUnsent < MaxUnsentPongs;
}

bool TWebSocketLink::WantsWrite() const {
    // A waiting FCloseCode counts as output because wslay does not know of it yet.
    return !FFailed && (wslay_event_want_write(FContext) != 0 || FCloseCode != 0);
}

void TWebSocketLink::Read() {
    if (FFailed || wslay_event_get_read_enabled(FContext) == 0) {
        return;
    }
    // The limit is tested before each read, not per byte: with 65535 bytes in FInbound one more
    // read is taken, so the buffer can end somewhat past InboundLimit.
    if (wslay_event_recv(FContext) != 0) {
        // A protocol error has queued its close frame; the stream carries nothing more.
        wslay_event_shutdown_read(FContext);
    }
}

void TWebSocketLink::Write() {
    if (FFailed) {
        return;
    }
    // Must be cleared before sending, or a block from an earlier call would hide that the queue
    // has now emptied.
    FSendBlocked = false;
    if (wslay_event_send(FContext) != 0) {
        FFailed = true;
        return;
    }
    // wslay sends until its queues are empty or the socket would block.
    if (!FSendBlocked) {
        // The count falls only when everything is out, never pong by pong, so reading paused at 16
        // resumes after a complete flush.
        FPongsUnsent = 0;
    }
    // wslay sends control frames ahead of queued messages, so a close waits
    // here until the last message is out.
    if (FCloseCode != 0 && wslay_event_get_queued_msg_count(FContext) == 0) {
        wslay_event_queue_close(FContext, FCloseCode, nullptr, 0);
        // Cleared as soon as wslay has the close, so that it is queued once even if the send below
        // blocks.
        FCloseCode = 0;
        if (wslay_event_send(FContext) != 0) {
            FFailed = true;
        }
    }
}

bool TWebSocketLink::Send(std::string_view Bytes) {
    // A message accepted after Close() would put off the waiting close. The outbound limits are
    // not tested here; the owner must ask OutboundFull() first.
    if (FFailed || FCloseCode != 0 || wslay_event_get_write_enabled(FContext) == 0 ||
        wslay_event_get_close_received(FContext) != 0) {
        return false;
    }
    wslay_event_msg message{};
    std::string encoded;
    if (FProtocol == TSubprotocol::Base64) {
        // Every 3 bytes, or part of 3, become 4 characters: 4 bytes give 8, padding included.
        encoded.resize(BASE64_ENCODE_RAW_LENGTH(Bytes.size()));
        base64_encode_raw(encoded.data(), Bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(Bytes.data()));
        message.opcode = WSLAY_TEXT_FRAME;
        message.msg = reinterpret_cast<const std::uint8_t*>(encoded.data());
        message.msg_length = encoded.size();
    } else {
        message.opcode = WSLAY_BINARY_FRAME;
        message.msg = reinterpret_cast<const std::uint8_t*>(Bytes.data());
        message.msg_length = Bytes.size();
    }
    return wslay_event_queue_msg(FContext, &message) == 0;  // wslay keeps a copy
}

std::size_t TWebSocketLink::QueuedBytes() const {
    return wslay_event_get_queued_msg_length(FContext);
}

bool TWebSocketLink::OutboundFull() const {
    // Either limit is enough: 256 one-byte messages are full by count though far below 128 KiB.
    return QueuedBytes() >= OutboundLimit ||
           wslay_event_get_queued_msg_count(FContext) >= MaxQueuedMessages;
}

void TWebSocketLink::Close(std::uint16_t Code) {
    if (FFailed || wslay_event_get_write_enabled(FContext) == 0) {
        return;
    }
    // With nothing queued the close goes straight to wslay and leaves with the next Write().
    // Otherwise the first code given is kept and later ones are ignored.
    if (wslay_event_get_queued_msg_count(FContext) == 0) {
        wslay_event_queue_close(FContext, Code, nullptr, 0);
    } else if (FCloseCode == 0) {
        FCloseCode = Code;
    }
}

bool TWebSocketLink::InputEnded() const {
    // Says nothing about FInbound, which may still hold bytes to pass on.
    return FFailed || wslay_event_get_read_enabled(FContext) == 0;
}

bool TWebSocketLink::OutputEnded() const {
    return FFailed || wslay_event_get_write_enabled(FContext) == 0;
}

bool TWebSocketLink::CloseReceived() const {
    return wslay_event_get_close_received(FContext) != 0;
}

void TWebSocketLink::TakePayload(const std::uint8_t* Data, std::size_t Length) {
    if (FPayloadBad || Length == 0) {
        return;
    }
    if (FProtocol != TSubprotocol::Base64) {
        FInbound.append(reinterpret_cast<const char*>(Data), Length);
        return;
    }
    const std::size_t before = FInbound.size();
    // Grows to the most that Length characters can decode to, then trims to the real size. The
    // decoder carries odd bits between calls: "QU" gives one byte, and "JD" in the next chunk
    // gives two.
    FInbound.resize(before + BASE64_DECODE_LENGTH(Length));
    std::size_t decoded = FInbound.size() - before;
    const int ok = base64_decode_update(FDecoder.get(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(FInbound.data() + before),
                                        Length, reinterpret_cast<const char*>(Data));
    // On an error this chunk's output is dropped, while bytes from earlier chunks stay.
    FInbound.resize(before + (ok == 1 ? decoded : 0));
    if (ok != 1) {
        FailPayload(WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA);
    }
}

std::size_t TWebSocketLink::ScanFrameHeaders(const std::uint8_t* Data, std::size_t Length) {
    std::size_t at = 0;
    std::size_t headerStart = 0;  // in Data; 0 when the header began in an earlier read
    while (at < Length) {
        // Payload is skipped by count, so nothing inside it can be mistaken for a header.
        if (FPayloadLeft > 0) {
            const std::size_t skip =
                static_cast<std::size_t>(std::min<std::uint64_t>(FPayloadLeft, Length - at));
            FPayloadLeft -= skip;
            at += skip;
            continue;
        }
        if (FHeaderHave == 0) {
            headerStart = at;
        }
        FHeader[FHeaderHave++] = Data[at++];
        if (FHeaderHave == 2) {
            const bool final = (FHeader[0] & 0x80) != 0;
            const bool control = (FHeader[0] & 0x08) != 0;
            const std::uint8_t length = FHeader[1] & 0x7f;
            // A close's payload is empty or starts with a two-byte code.
            const bool halfACode = (FHeader[0] & 0x0f) == 0x8 && length == 1;
            // These rules need only the first two bytes, so a bad control frame is refused before
            // its length or mask is read.
            if (control && (!final || length > 125 || halfACode)) {
                FBadHeader = true;
                return headerStart;
            }
            // The largest sum, 2 + 8 + 4, is the size of FHeader. A masked frame with length code
            // 126 needs 2 + 2 + 4 = 8 bytes.
            FHeaderNeed = 2 +
                          (length == 126   ? 2
                           : length == 127 ? 8
                                           : 0) +
                          ((FHeader[1] & 0x80) != 0 ? 4 : 0);
        }
        if (FHeaderHave >= 2 && FHeaderHave == FHeaderNeed) {
            const std::uint8_t length = FHeader[1] & 0x7f;
            std::uint64_t payload = length;
            if (length >= 126) {
                const std::size_t bytes = length == 126 ? 2 : 8;
                payload = 0;
                for (std::size_t i = 0; i < bytes; ++i) {
                    payload = (payload << 8) | FHeader[2 + i];
                }
                // Lengths are big-endian: 01 00 is 256. 00 7D is 125, which fits the short form
                // and is refused, as is an eight-byte length with its top bit set.
                if ((length == 126 && payload < 126) ||
                    (length == 127 && (payload < 65536 || (payload >> 63) != 0))) {
                    FBadHeader = true;
                    return headerStart;
                }
            }
            // A payload of zero makes the very next byte the start of a new header.
            FPayloadLeft = payload;
            FHeaderHave = 0;
            FHeaderNeed = 2;
        }
    }
    return Length;
}

void TWebSocketLink::FailPayload(std::uint16_t Code) {
    // Makes TakePayload ignore further chunks and keeps FrameEnd from failing the same message
    // twice.
    FPayloadBad = true;
    wslay_event_queue_close(FContext, Code, nullptr, 0);
    wslay_event_shutdown_read(FContext);
}

}  // namespace web
