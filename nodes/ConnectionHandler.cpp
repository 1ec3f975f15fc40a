#include "nodes/ConnectionHandler.h"

#include <sys/ioctl.h>

#include <chrono>
#include <optional>

#include "nodes/BbsProcess.h"
#include "nodes/CallerStream.h"
#include "nodes/CommandLine.h"
#include "platform/EventLog.h"
#include "platform/TcpConnection.h"

namespace nodes {
namespace {

constexpr std::chrono::milliseconds DrainWait{100};

// "from=IP:PORT", and "transport=web" for a caller that is not a Telnet one.
platform::LogLine CallerLine(std::string_view Event, const TCallerStream& Caller) {
    platform::LogLine line(Event);
    line.address("from", Caller.Binding().peerAddress, Caller.Binding().peerPort);
    return line;
}

platform::LogLine& WithTransport(platform::LogLine& Line, const TCallerStream& Caller) {
    if (Caller.Transport() != "telnet") {
        Line.word("transport", Caller.Transport());
    }
    return Line;
}

// The end steps of a connection that holds a node, run on every way out:
// the node goes back first, then the row, then the connection.
class TNodeHold {
public:
    TNodeHold(const TNodeService& Service, TCallerStream& Caller, int Node)
        : FService(Service), FCaller(Caller), FNode(Node) {}
    TNodeHold(const TNodeHold&) = delete;
    TNodeHold& operator=(const TNodeHold&) = delete;
    ~TNodeHold() {
        FService.FreeNodes->ReleaseNode(FNode);
        if (FRow) {
            FService.Connections->DeleteRow(*FRow);
        }
        FCaller.Disconnect();
    }

    void SetRow(TConnectionList::TRowId Row) { FRow = Row; }

private:
    const TNodeService& FService;
    TCallerStream& FCaller;
    int FNode;
    std::optional<TConnectionList::TRowId> FRow;
};

}  // namespace

void SrvExecute(platform::TcpConnection& Connection, const TNodeService& Service) {
    TTelnetCaller caller(Connection);
    SrvExecute(caller, Service);
}

void SrvExecute(TCallerStream& Caller, const TNodeService& Service) {
    const int SocketHandle = Caller.BbsHandle();

    // First of all, so that every BBS inherits the socket non-blocking; a
    // failure changes nothing about what follows.
    int nonBlocking = 1;
    ::ioctl(SocketHandle, FIONBIO, &nonBlocking);

    const int Node = Service.FreeNodes->TakeNode();
    if (Node == -1) {
        platform::LogLine busy = CallerLine("busy", Caller);
        busy.word("reason", "nodes");
        platform::EventLog::instance().writeLimited(platform::Severity::Info, "busy reason=nodes",
                                                    Caller.Binding().peerAddress,
                                                    WithTransport(busy, Caller));
        try {
            Caller.WriteLine("BUSY");
        } catch (...) {
            Caller.Disconnect();
            throw;
        }
        Caller.Disconnect();
        return;
    }

    TNodeHold hold(Service, Caller, Node);
    hold.SetRow(Service.Connections->AddRow(Node, Caller.Binding().peerAddress));
    platform::LogLine connect = CallerLine("connect", Caller);
    connect.number("node", Node);
    platform::logInfo(WithTransport(connect, Caller));

    // Swallow the caller's first line or first burst (Telnet negotiation and
    // the like); what the caller typed after the line stays for the BBS.
    platform::DrainResult drain;
    try {
        drain = Caller.DrainFirstLine(DrainWait);
    } catch (...) {
        platform::logInfo(CallerLine("gone", Caller).number("node", Node).word("where", "drain"));
        throw;
    }
    platform::logInfo(CallerLine("drain", Caller)
                          .number("node", Node)
                          .word("ended", platform::drainEndName(drain.end))
                          .number("bytes", static_cast<long long>(drain.bytes)));

    const TBbsSettingsValues settings = Service.Settings->Read();
    const std::uint16_t ShowCommand = ShowCommandForVisibility(settings.VisibilityIndex);
    const std::string CommandLine = ExpandCommandLine(settings.CommandLine, SocketHandle, Node);
    RunBbs(settings.WorkingDir, CommandLine, ShowCommand, SocketHandle, Node,
           [&Caller](platform::ChildProcess& Child, std::chrono::milliseconds Slice) {
               return Caller.WaitForBbs(Child, Slice);
           });
}

}  // namespace nodes
