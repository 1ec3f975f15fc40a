/*
 * Owns the service's ports and the parts they share, and takes them through a start and a stop. A
 * start opens the Telnet listener first and then the added ports, handing each the same shared
 * parts, and ends at the first failure. A stop runs as BeginStop, ClosePorts, FreeNodePool and
 * EndStop; two flags make sure that its first and last lines appear only for a server that really
 * served.
 */
#include "nodes/NodeServer.h"

#include <exception>

#include "nodes/BbsProcess.h"
#include "nodes/NodeEvents.h"
#include "nodes/Terminating.h"
#include "platform/EventLog.h"
#include "platform/ListenSocket.h"

namespace nodes {
namespace {

// How long the stop's last line waits for the summaries before it.
constexpr std::chrono::seconds SummaryFlushTime{2};

// The two casts are independent. An exception of neither type leaves the endpoint and the code
// empty, and its text is then all that describes the failure.
TPortFailure FailureOf(const TNodePort& Port, const std::exception& Error) {
    const auto* systemError = dynamic_cast<const std::system_error*>(&Error);
    const auto* listenError = dynamic_cast<const platform::ListenError*>(&Error);
    return {Port.DefaultPort(), listenError != nullptr ? listenError->endpoint() : std::string(),
            systemError != nullptr ? systemError->code() : std::error_code(), Error.what(),
            std::string(Port.Transport())};
}

}  // namespace

TNodeServer::TNodeServer()
    : FShared{std::make_shared<TNodePool>(), std::make_shared<TConnectionList>(),
              std::make_shared<TBbsSettings>(), nullptr, platform::TaskBudget::forProcess()} {}

TNodeServer::~TNodeServer() {
    // The added ports first, as a stop closes them; the Telnet listener's own
    // destructor stops it.
    while (!FPorts.empty()) {
        // Removing from the back destroys the ports in the reverse of the order in which they were
        // added.
        FPorts.pop_back();
    }
    if (FShared.Admission) {
        FShared.Admission->Stop();
    }
}

void TNodeServer::FillNodePool(int Count) {
    FShared.FreeNodes->FillNodePool(Count);
    // Read back from the pool because it limits the number: a Count of 2000 leaves 1024 here.
    FNodeCount = FShared.FreeNodes->Count();
}

int TNodeServer::TakeNode() {
    return FShared.FreeNodes->TakeNode();
}

void TNodeServer::StartDefences(const TDefenceSettings& Defences) {
    // Once started, the defences keep their first settings; a later call changes nothing.
    if (!Defences.On() || FShared.Admission) {
        return;
    }
    FShared.Admission = std::make_shared<TAdmission>(Defences);
    FShared.Admission->Start();
}

void TNodeServer::AddPort(std::unique_ptr<TNodePort> Port) {
    FPorts.push_back(std::move(Port));
}

std::optional<TPortFailure> TNodeServer::Start() {
    try {
        FTelnet.Open(FShared);
    } catch (const std::exception& error) {
        return FailureOf(FTelnet, error);
    }
    std::vector<TListeningPort> others;
    for (const std::unique_ptr<TNodePort>& port : FPorts) {
        try {
            port->Open(FShared);
        } catch (const std::exception& error) {
            // Ports opened before this one stay open until ClosePorts. FServing is still false, so
            // a stop after this logs no stop line.
            return FailureOf(*port, error);
        }
        // Taken after Open, since a port asked for as 0 has its real number only then.
        others.push_back(
            {port->Transport(), port->ListeningPort(), port->ListenAddresses().Addresses});
    }
    FServing = true;
    LogListening(
        {FTelnet.Transport(), FTelnet.ListeningPort(), FTelnet.ListenAddresses().Addresses},
        FNodeCount, FShared.Settings->Read().VisibilityIndex, others);
    return std::nullopt;
}

void TNodeServer::BeginStop(std::string_view Reason) {
    // A repeated call keeps the first reason and start time. The terminating flag below is set in
    // any case, even when no start succeeded.
    if (FServing && !FStopLogged) {
        FStopLogged = true;
        FStopStarted = std::chrono::steady_clock::now();
        LogStop(Reason, FShared.Connections->RowCount());
    }
    ApplicationTerminating = true;
}

void TNodeServer::ClosePorts() {
    for (auto port = FPorts.rbegin(); port != FPorts.rend(); ++port) {
        ClosePort(**port);
    }
    ClosePort(FTelnet);
    if (FShared.Admission) {
        FShared.Admission->Stop();
    }
}

// The handlers still running keep the pool and the list alive by their own
// references, so the stop goes on past a time-out.
void TNodeServer::ClosePort(TNodePort& Port) {
    try {
        // A time-out is logged and goes no further, so one slow port does not keep the next from
        // closing.
        Port.Close();
    } catch (const std::exception& error) {
        LogStopTimeout(Port.ActiveConnections(), Port.Transport(), error.what());
    }
}

void TNodeServer::FreeNodePool() {
    // Drops only this server's reference. FillNodePool and TakeNode must not be called afterwards,
    // as they use the pointer unchecked.
    FShared.FreeNodes.reset();
}

void TNodeServer::EndStop() {
    if (!FStopLogged) {
        return;
    }
    // Flushed before the time is taken, so the seconds logged include this wait.
    platform::EventLog::instance().flush(SummaryFlushTime);
    LogStopped(std::chrono::steady_clock::now() - FStopStarted, BbsProcessesKilledByTheStop());
}

}  // namespace nodes
