#include "nodes/ConnectionHandler.h"

#include <sys/ioctl.h>

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "nodes/BbsProcess.h"
#include "nodes/CallerStream.h"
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

// One line, then the end: for a caller that is not served.
void RefuseWithLine(TCallerStream& Caller, std::string_view Line) {
    try {
        Caller.WriteLine(Line);
    } catch (...) {
        Caller.Disconnect();
        throw;
    }
    Caller.Disconnect();
}

platform::LogLine CallerLine(const char* Event, const platform::SocketBinding& Binding) {
    platform::LogLine line(Event);
    line.address("from", Binding.peerAddress, Binding.peerPort);
    return line;
}

// transport=web for a caller that is not a Telnet one.
platform::LogLine& WithTransport(platform::LogLine& Line, const TCallerStream& Caller) {
    if (Caller.Transport() != "telnet") {
        Line.word("transport", Caller.Transport());
    }
    return Line;
}

// A caller for whom there is no room: summarised per address in a storm; the
// first of each second still names it.
void LogBusy(const TCallerStream& Caller, const platform::SocketBinding& Binding,
             const char* Reason) {
    platform::LogLine busy = CallerLine("busy", Binding);
    busy.word("reason", Reason);
    platform::EventLog::instance().writeLimited(platform::Severity::Info,
                                                std::string("busy reason=") + Reason,
                                                Binding.peerAddress, WithTransport(busy, Caller));
}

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

    const platform::SocketBinding& Binding = Caller.Binding();
    // Its address's place is kept until the caller is gone, whichever way it goes.
    std::optional<TAdmission::TOnlineHold> Online;
    if (Service.Admission && Caller.Defended()) {
        Online = Service.Admission->HoldOnline(Binding.peerAddress, Binding.peerPort);
        if (!Online) {
            RefuseWithLine(Caller, Service.Admission->OverLimitText());
            return;
        }
    }

    const int Node = Service.FreeNodes->TakeNode();
    if (Node == -1) {
        LogBusy(Caller, Binding, "nodes");
        RefuseWithLine(Caller, "BUSY");
        return;
    }

    TNodeHold hold(Service, Caller, Node);
    try {
        hold.SetRow(Service.Connections->AddRow(Node, Binding.peerAddress));
        platform::LogLine connect = CallerLine("connect", Binding);
        connect.number("node", Node);
        platform::logInfo(WithTransport(connect, Caller));

        // Swallow the caller's first line or first burst (Telnet negotiation and
        // the like); what the caller typed after the line stays for the BBS.
        platform::DrainResult drained;
        try {
            drained = Caller.DrainFirstLine(DrainWait);
        } catch (const std::bad_alloc&) {
            throw;  // no memory, not a caller gone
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
        TBbsShortage Shortage = TBbsShortage::Tasks;
        const TBbsRun run = RunBbs(
            settings.WorkingDir, CommandLine, ShowCommand, SocketHandle, Node,
            TBbsCaller{Binding.peerAddress, Binding.peerPort},
            [&Caller](platform::ChildProcess& Child, std::chrono::milliseconds Slice) {
                return Caller.WaitForBbs(Child, Slice);
            },
            &Shortage);
        if (run == TBbsRun::Shortage) {
            // The machine had no room for this caller's BBS: BUSY, as when every
            // node is in use.
            LogBusy(Caller, Binding, ShortageReason(Shortage));
            Caller.WriteLine("BUSY");
        }
    } catch (const std::bad_alloc&) {
        // No memory for this caller on its way to the BBS: a shortage for it
        // alone. The hold still gives everything back, allocating nothing.
        LogBusy(Caller, Binding, ShortageReason(TBbsShortage::Memory));
        Caller.WriteLine("BUSY");
    }
}

}  // namespace nodes
