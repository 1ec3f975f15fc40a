/*
 * Builds and runs the SSH port: the constructor gathers host keys, authorized keys and startup
 * limits into one shared block, and Open starts a TCP listener whose handler passes each
 * connection, with that block, to ServeSshConnection. Host keys must be in the libssh bind before
 * Open, since connections use it as soon as the listener runs. The listener exists from the first
 * successful Open on, so the queries about it answer 0 before then.
 */
#include "ssh/SshServer.h"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "nodes/Admission.h"
#include "nodes/NodeEvents.h"
#include "platform/EventLog.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "ssh/SshConnection.h"

namespace ssh {
namespace {

// Reads the whole file as bytes. An empty file yields an empty string rather than an error; just a
// failed open throws, which ends the constructor and so the start of the port.
std::string FileText(const std::string& Path) {
    std::ifstream file(Path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read the authorized keys file " + Path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

TSshServer::TSshServer(TSshServerOptions Options) : FShared(std::make_shared<TShared>()) {
    // BBS processes run as this user: not dumpable, no BBS can read the host
    // keys out of this process's memory (ptrace, /proc/PID/mem), nor make it dump them.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Exactly one source supplies the keys, in this order: keys handed in already read, then the
    // files the settings name, then the key directory. With two paths in the settings and no keys
    // handed in, the directory is not touched.
    std::vector<THostKey> keys = !Options.HostKeys.empty() ? std::move(Options.HostKeys)
                                 : Options.Settings.HostKeys.empty()
                                     ? LoadOrMakeHostKeys(Options.KeyDirectory)
                                     : ReadHostKeys(Options.Settings.HostKeys);
    FShared->Bind.reset(ssh_bind_new());
    if (!FShared->Bind) {
        throw std::runtime_error("libssh cannot start");
    }
    for (THostKey& key : keys) {
        platform::LogLine line("ssh-host-key");
        line.word("type", key.Type).word("fingerprint", key.Fingerprint).text("file", key.Path);
        platform::logInfo(line);
        // The bind owns the key from here.
        if (ssh_bind_options_set(FShared->Bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key.Key.get()) !=
            SSH_OK) {
            throw std::runtime_error("libssh takes no host key from " + key.Path);
        }
        // Let go only after the bind accepted the key: on the throw above, key.Key still frees it,
        // while keeping it past this point would free it twice.
        static_cast<void>(key.Key.release());
    }
    if (!Options.Settings.AuthorizedKeys.empty()) {
        TAuthorizedKeys authorized = ParseAuthorizedKeys(FileText(Options.Settings.AuthorizedKeys));
        // A refused line is logged and skipped, not fatal: a file with two good lines and one bad
        // one still opens the port with two keys.
        for (const TRefusedKeyLine& refused : authorized.Refused) {
            platform::LogLine line("ssh-key-refused");
            line.text("file", Options.Settings.AuthorizedKeys)
                .number("line", refused.Line)
                .text("reason", refused.Reason);
            platform::logError(line);
        }
        platform::LogLine line("ssh-keys-only");
        line.number("keys", static_cast<long long>(authorized.Keys.size()))
            .text("file", Options.Settings.AuthorizedKeys);
        platform::logInfo(line);
        // Set even when no key was parsed. A null pointer lets anyone in, so a file with zero
        // usable keys has to leave an empty list here, not null.
        FShared->Keys = std::make_unique<const TAuthorizedKeys>(std::move(authorized));
    }
    if (::access(keys.empty() ? "" : keys.front().Path.c_str(), R_OK) == 0) {
        // Still readable: a BBS, running as this user, could read them too.
        platform::LogLine line("ssh-host-keys-readable");
        line.text("note", "BBS processes run as this user and can read the host key files");
        platform::logInfo(line);
    }
    FShared->Slots = std::make_shared<web::THandshakeSlots>(Options.Settings.MaxStartups,
                                                            Options.Settings.MaxStartupsPerAddress);
    // Moved last, because the steps above still read paths and limits from Options.
    FShared->Options = std::move(Options);
}

TSshServer::~TSshServer() {
    if (FListener) {
        FListener->stop();
    }
}

const nodes::TListenAddresses& TSshServer::ListenAddresses() const {
    // Static because the method returns a reference, which must outlive the call.
    static const nodes::TListenAddresses EveryIpv4Address;
    return EveryIpv4Address;
}

std::uint16_t TSshServer::DefaultPort() const {
    return FShared->Options.Settings.Port;
}

void TSshServer::Close() {
    // A port that was never opened or is already stopped closes without effect. When stop reports
    // failure, the caller gets an exception instead of a false success.
    if (FListener && FListener->active() && !FListener->stop()) {
        throw nodes::TTerminateThreadTimeout();
    }
}

void TSshServer::Open(const nodes::TNodeService& Service) {
    // A second Open while the port is active changes nothing, and the Service passed then is
    // ignored.
    if (FListener && FListener->active()) {
        return;
    }
    // Stored before the listener is activated, so the first connection thread already finds it.
    FShared->Service = Service;
    platform::TcpListenerOptions options;
    options.port = FShared->Options.Settings.Port;
    options.terminateWait = FShared->Options.TerminateWaitTime;
    // A blocked or banned address is closed before the key exchange, unanswered.
    if (Service.Admission) {
        // The lambda holds its own copy of the Admission pointer. Without an Admission the hook
        // stays unset and this code turns no address away.
        options.admit = [Admission = Service.Admission](const platform::SocketBinding& Binding) {
            return Admission->Admit(Binding.peerAddress, Binding.peerPort) ==
                   nodes::TAdmission::TVerdict::Admitted;
        };
    }
    options.onTurnedAway = [](const platform::SocketBinding& Binding, const char* Shortage) {
        nodes::LogBusy({Binding.peerAddress, Binding.peerPort, "ssh"}, Shortage);
    };
    options.onAcceptFailed = nodes::LogAcceptFailed;
    // The handler captures the shared block by shared_ptr, not the server itself, so the block
    // lives as long as the listener's handler does, even if the server object goes first.
    auto listener = std::make_unique<platform::TcpListener>(
        std::move(options), [Shared = FShared](platform::TcpConnection& Connection) {
            ServeSshConnection(Connection, *Shared);
        });
    listener->activate();
    // Kept only once activate has returned: if it throws, FListener is left as it was and the new
    // listener is destroyed.
    FListener = std::move(listener);
}

std::uint16_t TSshServer::ListeningPort() const {
    return FListener ? FListener->localPort() : 0;
}

std::size_t TSshServer::ActiveConnections() const {
    return FListener ? FListener->activeConnections() : 0;
}

std::size_t TSshServer::OpenStartups() const {
    return FShared->Slots->Open();
}

}  // namespace ssh
