#include "nodes/ConnectionHandler.h"

#include <sys/ioctl.h>

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "nodes/BbsProcess.h"
#include "nodes/CallerFacts.h"
#include "nodes/CallerStream.h"
#include "nodes/CommandLine.h"
#include "nodes/NodeEvents.h"
#include "nodes/Terminating.h"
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

TCallerName NameOf(const TCallerStream& Caller) {
    const platform::SocketBinding& Binding = Caller.Binding();
    return {Binding.peerAddress, Binding.peerPort, Caller.Transport()};
}

}  // namespace

void KeepCallerAlive(const platform::SocketBinding& Binding, const TNodeService& Service) {
    if (const int error = platform::applyTcpKeepAlive(Binding.handle, Service.KeepAlive);
        error != 0) {
        LogKeepAliveFailed({Binding.peerAddress, Binding.peerPort}, error);
    }
}

void SrvExecute(platform::TcpConnection& Connection, const TNodeService& Service) {
    KeepCallerAlive(Connection.binding(), Service);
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
        LogBusy(NameOf(Caller), "nodes");
        RefuseWithLine(Caller, "BUSY");
        return;
    }

    TNodeHold hold(Service, Caller, Node);
    try {
        hold.SetRow(Service.Connections->AddRow(Node, Binding.peerAddress));
        LogConnect(NameOf(Caller), Node);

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
                LogGone(NameOf(Caller), Node, "drain");
            }
            throw;
        }
        LogDrain(NameOf(Caller), Node, drained);

        const TBbsSettingsValues settings = Service.Settings->Read();
        TBbsRequest request;
        request.WorkingDir = settings.WorkingDir;
        request.CommandLine = ExpandCommandLine(settings.CommandLine, SocketHandle, Node);
        request.ShowCommand = ShowCommandForVisibility(settings.VisibilityIndex);
        request.SocketHandle = SocketHandle;
        request.Node = Node;
        request.Caller = TBbsCaller{Binding.peerAddress, Binding.peerPort};
        request.Facts = CallerFacts(Binding, Caller.Transport(), Node);
        request.WaitForEnd = [&Caller](platform::ChildProcess& Child,
                                       std::chrono::milliseconds Slice) {
            return Caller.WaitForBbs(Child, Slice);
        };
        const TBbsResult run = RunBbs(request);
        if (run.Run == TBbsRun::Shortage) {
            // The machine had no room for this caller's BBS: BUSY, as when every
            // node is in use. The caller's line first: the log's needs memory.
            Caller.WriteLine("BUSY");
            LogBusy(NameOf(Caller), ShortageReason(run.Shortage));
        }
    } catch (const std::bad_alloc&) {
        // No memory for this caller on its way to the BBS: a shortage for it
        // alone. The hold still gives everything back, allocating nothing. The
        // caller hears BUSY first ("BUSY" needs no memory); the log's line may
        // find none either, and then only the line is lost.
        Caller.WriteLine("BUSY");
        try {
            LogBusy(NameOf(Caller), ShortageReason(TBbsShortage::Memory));
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace nodes
