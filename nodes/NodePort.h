#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "nodes/ConnectionHandler.h"
#include "nodes/ListenSection.h"

namespace nodes {

// What a stop reports when connection threads are still running at its last check.
class TTerminateThreadTimeout : public std::runtime_error {
public:
    TTerminateThreadTimeout() : std::runtime_error("Terminate Thread Timeout") {}
};

// One port of the node service: it listens, and hands every caller, as a
// TCallerStream, to the one road SrvExecute with the service's shared parts.
// The Telnet listener is one, the web port another; the service opens and
// closes them all alike.
class TNodePort {
public:
    virtual ~TNodePort() = default;

    // "telnet", "web": the log's name for its callers and its stop.
    virtual std::string_view Transport() const = 0;
    // The port asked for, as a bind failure names it.
    virtual std::uint16_t DefaultPort() const = 0;
    // Where it listens; no addresses: every IPv4 address.
    virtual const TListenAddresses& ListenAddresses() const = 0;
    // Listens, serving every caller with Service; throws std::system_error
    // when the port cannot be opened.
    virtual void Open(const TNodeService& Service) = 0;
    // Stops accepting, ends every caller's stream and waits for their threads;
    // throws TTerminateThreadTimeout when they outlast the wait. Does nothing
    // while closed.
    virtual void Close() = 0;
    // The port that listens (the system's choice for 0); 0 while closed.
    virtual std::uint16_t ListeningPort() const = 0;
    // Connection threads that have not yet ended.
    virtual std::size_t ActiveConnections() const = 0;
};

}  // namespace nodes
