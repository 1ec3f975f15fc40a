#pragma once

#include <memory>

#include "nodes/Admission.h"
#include "nodes/BbsSettings.h"
#include "nodes/ConnectionList.h"
#include "nodes/NodePool.h"
#include "platform/TaskBudget.h"
#include "platform/TcpKeepAlive.h"

namespace platform {
class TcpConnection;
struct SocketBinding;
}  // namespace platform

namespace nodes {

class TCallerStream;

// What every handler shares with the node service (TNodeServer). Held by shared ownership, so that
// a handler still running after the listener's wait has run out never uses freed memory.
struct TNodeService {
    std::shared_ptr<TNodePool> FreeNodes;
    std::shared_ptr<TConnectionList> Connections;
    std::shared_ptr<TBbsSettings> Settings;
    // The defences, when any are on; null: everyone is served as before.
    std::shared_ptr<TAdmission> Admission = nullptr;
    // Where each caller's thread and BBS are counted against the task
    // limits; null: the process's own budget.
    std::shared_ptr<platform::TaskBudget> Tasks = nullptr;
    // Set on every Telnet caller's socket before anything is said; off: none.
    platform::TcpKeepAlive KeepAlive = {};
};

// Sets the service's keepalive on a caller's own TCP socket, so that a caller
// whose network vanishes does not hold a node forever: the socket then fails
// (ETIMEDOUT), and the BBS or relay that waits on it ends. A failure is logged.
void KeepCallerAlive(const platform::SocketBinding& Binding, const TNodeService& Service);

// Serves one greeted connection from start to end, and always disconnects it.
void SrvExecute(platform::TcpConnection& Connection, const TNodeService& Service);
// The same road for any kind of caller.
void SrvExecute(TCallerStream& Caller, const TNodeService& Service);

}  // namespace nodes
