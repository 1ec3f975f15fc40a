#include "nodes/TelnetServer.h"

#include "nodes/NodeEvents.h"
#include "nodes/Terminating.h"
#include "platform/TaskBudget.h"
#include "platform/TcpConnection.h"

namespace nodes {

TTelnetServer::TTelnetServer(TNodeService Service)
    : FOnExecute(
          [Service](platform::TcpConnection& Connection) { SrvExecute(Connection, Service); }),
      FAdmission(Service.Admission),
      FTasks(Service.Tasks) {}

void TTelnetServer::Open(const TNodeService& Service) {
    SetOnExecute(
        [Service](platform::TcpConnection& Connection) { SrvExecute(Connection, Service); });
    SetAdmission(Service.Admission);
    SetTaskBudget(Service.Tasks);
    SetActive(true);
}

TTelnetServer::~TTelnetServer() {
    if (FListener) {
        FListener->stop();
    }
}

bool TTelnetServer::Active() const {
    return FListener && FListener->active();
}

void TTelnetServer::SetActive(bool Value) {
    if (Value == Active()) {
        return;
    }
    if (!Value) {
        if (!FListener->stop()) {
            throw TTerminateThreadTimeout();
        }
        return;
    }

    platform::TcpListenerOptions options;
    options.port = FDefaultPort;
    options.addresses = FListen.Addresses;
    options.freeBind = FListen.FreeBind;
    options.backlog = FListenQueue;
    if (!FLoginMessage.empty()) {
        options.greetingLines = {FLoginMessage, ""};
    }
    options.terminateWait = FTerminateWaitTime;
    const bool relayed = FRelays && !FRelays->Empty();
    if (FAdmission) {
        // A relay's callers are judged once its header has named them.
        options.admit = [Admission = FAdmission, Relays = relayed ? FRelays : nullptr](
                            const platform::SocketBinding& Caller) {
            return (Relays && Relays->Trusts(Caller.peerAddress)) ||
                   Admission->Admit(Caller.peerAddress, Caller.peerPort) ==
                       TAdmission::TVerdict::Admitted;
        };
    }
    if (relayed) {
        options.beforeGreeting = [Relays = FRelays,
                                  Admission = FAdmission](platform::TcpConnection& Connection) {
            return Relays->TakeHeader(Connection, Admission.get());
        };
    }
    options.onGoneBeforeGreeting = [](const platform::SocketBinding& Binding) {
        // A stop ends the stream itself: that caller did not go.
        if (ApplicationTerminating.load()) {
            return;
        }
        LogGone({Binding.peerAddress, Binding.peerPort}, std::nullopt, "greeting");
    };
    options.onTurnedAway = [](const platform::SocketBinding& Binding, const char* Shortage) {
        LogBusy({Binding.peerAddress, Binding.peerPort}, Shortage);
    };
    options.onAcceptFailed = LogAcceptFailed;
    // A caller who cannot be served for want of a thread, a descriptor or room
    // under the task limits hears what a caller hears when every node is in use.
    options.refusalLine = "BUSY";
    // Each caller as its thread and its BBS; a console's xterm is counted when
    // it is opened.
    options.taskBudget = FTasks ? FTasks : platform::TaskBudget::forProcess();
    options.processesPerCaller = 1;
    TExecuteEvent handler = FOnExecute;
    if (!handler) {
        handler = [](platform::TcpConnection& Connection) { Connection.disconnect(); };
    }
    // A listener left by an earlier run still counts its straggling threads,
    // which share their own list and end by themselves.
    auto listener = std::make_unique<platform::TcpListener>(std::move(options), std::move(handler));
    listener->activate();
    FListener = std::move(listener);
}

std::uint16_t TTelnetServer::ListeningPort() const {
    return FListener ? FListener->localPort() : 0;
}

std::size_t TTelnetServer::ActiveConnections() const {
    return FListener ? FListener->activeConnections() : 0;
}

}  // namespace nodes
