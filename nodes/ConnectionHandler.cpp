#include "nodes/ConnectionHandler.h"

#include <sys/ioctl.h>

#include <chrono>
#include <exception>
#include <optional>

#include "nodes/BbsProcess.h"
#include "nodes/CommandLine.h"
#include "nodes/Terminating.h"
#include "platform/EventLog.h"
#include "platform/TcpConnection.h"

namespace nodes {
namespace {

constexpr std::chrono::milliseconds DrainWait{100};

// The end steps of a connection that holds a node, run on every way out:
// the node goes back first, then the row, then the connection.
class TNodeHold {
public:
    TNodeHold(const TNodeService& Service, platform::TcpConnection& Connection, int Node)
        : FService(Service), FConnection(Connection), FNode(Node) {}
    TNodeHold(const TNodeHold&) = delete;
    TNodeHold& operator=(const TNodeHold&) = delete;
    ~TNodeHold() {
        FService.FreeNodes->ReleaseNode(FNode);
        if (FRow) {
            FService.Connections->DeleteRow(*FRow);
        }
        FConnection.disconnect();
    }

    void SetRow(TConnectionList::TRowId Row) { FRow = Row; }

private:
    const TNodeService& FService;
    platform::TcpConnection& FConnection;
    int FNode;
    std::optional<TConnectionList::TRowId> FRow;
};

// One line, then the end: for a caller that is not served.
void RefuseWithLine(platform::TcpConnection& Connection, const std::string& Line) {
    try {
        Connection.writeLine(Line);
    } catch (...) {
        Connection.disconnect();
        throw;
    }
    Connection.disconnect();
}

platform::LogLine CallerLine(const char* Event, const platform::SocketBinding& Binding) {
    platform::LogLine line(Event);
    line.address("from", Binding.peerAddress, Binding.peerPort);
    return line;
}

}  // namespace

void SrvExecute(platform::TcpConnection& Connection, const TNodeService& Service) {
    const int SocketHandle = Connection.binding().handle;

    // First of all, so that every BBS inherits the socket non-blocking; a
    // failure changes nothing about what follows.
    int nonBlocking = 1;
    ::ioctl(SocketHandle, FIONBIO, &nonBlocking);

    const platform::SocketBinding& Binding = Connection.binding();
    // Its address's place is kept until the caller is gone, whichever way it goes.
    std::optional<TAdmission::TOnlineHold> Online;
    if (Service.Admission) {
        Online = Service.Admission->HoldOnline(Binding.peerAddress, Binding.peerPort);
        if (!Online) {
            RefuseWithLine(Connection, Service.Admission->OverLimitText());
            return;
        }
    }

    const int Node = Service.FreeNodes->TakeNode();
    if (Node == -1) {
        // A storm of refusals is summarised per address; the first of each
        // second still names it.
        platform::EventLog::instance().writeLimited(
            platform::Severity::Info, "busy reason=nodes", Binding.peerAddress,
            CallerLine("busy", Binding).word("reason", "nodes"));
        RefuseWithLine(Connection, "BUSY");
        return;
    }

    TNodeHold hold(Service, Connection, Node);
    hold.SetRow(Service.Connections->AddRow(Node, Binding.peerAddress));
    platform::logInfo(CallerLine("connect", Binding).number("node", Node));

    // Swallow the caller's first line or first burst (Telnet negotiation and
    // the like); what the caller typed after the line stays for the BBS.
    platform::DrainResult drained;
    try {
        drained = Connection.drainFirstLine(DrainWait);
    } catch (const std::exception&) {
        // A stop ends the stream itself: that caller did not go.
        if (!ApplicationTerminating.load()) {
            platform::logInfo(
                CallerLine("gone", Binding).number("node", Node).word("where", "drain"));
        }
        throw;
    }
    platform::logInfo(CallerLine("drain", Binding)
                          .number("node", Node)
                          .word("ended", platform::drainEndName(drained.end))
                          .number("bytes", static_cast<long long>(drained.bytes)));

    const TBbsSettingsValues settings = Service.Settings->Read();
    const std::uint16_t ShowCommand = ShowCommandForVisibility(settings.VisibilityIndex);
    const std::string CommandLine = ExpandCommandLine(settings.CommandLine, SocketHandle, Node);
    RunBbs(settings.WorkingDir, CommandLine, ShowCommand, SocketHandle, Node,
           TBbsCaller{Binding.peerAddress, Binding.peerPort});
}

}  // namespace nodes
