#include "ssh/SshConnection.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "nodes/NodeEvents.h"
#include "nodes/Terminating.h"
#include "platform/EventLog.h"
#include "platform/TcpConnection.h"
#include "ssh/SshCaller.h"
#include "web/RelaySockets.h"

namespace ssh {
namespace {

using TClock = std::chrono::steady_clock;

constexpr std::size_t MaxUserBytes = 64;

struct TSessionFree {
    void operator()(ssh_session_struct* Session) const noexcept {
        ssh_disconnect(Session);
        ssh_free(Session);
    }
};
using TSession = std::unique_ptr<ssh_session_struct, TSessionFree>;

struct TChannelFree {
    void operator()(ssh_channel_struct* Channel) const noexcept { ssh_channel_free(Channel); }
};
using TChannel = std::unique_ptr<ssh_channel_struct, TChannelFree>;

struct TMessageFree {
    void operator()(ssh_message_struct* Message) const noexcept { ssh_message_free(Message); }
};
using TMessage = std::unique_ptr<ssh_message_struct, TMessageFree>;

// The caller's claim, as the BBS may be told it: printable ASCII, cut at 64 bytes.
std::string UserClaim(const char* Name) {
    std::string user;
    for (const char* c = Name; c != nullptr && *c != '\0' && user.size() < MaxUserBytes; ++c) {
        if (*c >= 0x20 && *c < 0x7f) {
            user += *c;
        }
    }
    return user;
}

// What a caller asked for and was refused, logged once per kind and caller.
class TRefusals {
public:
    explicit TRefusals(const platform::SocketBinding& Binding) : FBinding(Binding) {}

    void Refuse(std::string_view Request) {
        if (!FLogged.emplace(Request).second) {
            return;
        }
        platform::LogLine line("ssh-refused");
        line.address("from", FBinding.peerAddress, FBinding.peerPort).word("request", Request);
        platform::EventLog::instance().writeLimited(platform::Severity::Info,
                                                    "ssh-refused request=" + std::string(Request),
                                                    FBinding.peerAddress, line);
    }

private:
    const platform::SocketBinding& FBinding;
    std::set<std::string, std::less<>> FLogged;
};

std::string_view ChannelRequestName(int Subtype) {
    switch (Subtype) {
        case SSH_CHANNEL_REQUEST_EXEC:
            return "exec";
        case SSH_CHANNEL_REQUEST_SUBSYSTEM:
            return "subsystem";
        case SSH_CHANNEL_REQUEST_ENV:
            return "env";
        case SSH_CHANNEL_REQUEST_X11:
            return "x11";
        case SSH_CHANNEL_REQUEST_SHELL:
            return "second-shell";
        case SSH_CHANNEL_REQUEST_PTY:
            return "second-pty";
        default:
            return "channel-request";
    }
}

std::string_view ChannelOpenName(int Subtype) {
    switch (Subtype) {
        case SSH_CHANNEL_DIRECT_TCPIP:
            return "direct-tcpip";
        case SSH_CHANNEL_FORWARDED_TCPIP:
            return "forwarded-tcpip";
        case SSH_CHANNEL_X11:
            return "x11-channel";
        case SSH_CHANNEL_SESSION:
            return "second-session";
        default:
            return "channel";
    }
}

// The name of what a message asks that this server refuses; libssh then
// answers it with its default refusal.
std::string_view RefusedName(ssh_message Message) {
    const int type = ssh_message_type(Message);
    const int subtype = ssh_message_subtype(Message);
    if (type == SSH_REQUEST_CHANNEL_OPEN) {
        return ChannelOpenName(subtype);
    }
    if (type == SSH_REQUEST_CHANNEL) {
        if (subtype == SSH_CHANNEL_REQUEST_UNKNOWN) {
            // auth-agent-req@openssh.com and the like
            return "agent";
        }
        return ChannelRequestName(subtype);
    }
    if (type == SSH_REQUEST_GLOBAL) {
        return subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD ? "tcpip-forward" : "global-request";
    }
    return "request";
}

// Everything after the shell starts: window changes reach the BBS, and every
// other request is refused.
struct TLiveSession {
    TSshCaller* Caller = nullptr;
    TRefusals* Refusals = nullptr;
};

int OnLiveMessage(ssh_session /*Session*/, ssh_message Message, void* Data) {
    auto* live = static_cast<TLiveSession*>(Data);
    if (ssh_message_type(Message) == SSH_REQUEST_CHANNEL &&
        ssh_message_subtype(Message) == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
        if (live->Caller != nullptr) {
            live->Caller->Resize(ssh_message_channel_request_pty_width(Message),
                                 ssh_message_channel_request_pty_height(Message));
        }
        ssh_message_channel_request_reply_success(Message);
        return 0;
    }
    live->Refusals->Refuse(RefusedName(Message));
    return 1;  // libssh answers with its refusal
}

class TLogin {
public:
    TLogin(ssh_session Session, const TSshServer::TShared& Shared,
           const platform::SocketBinding& Binding, TRefusals& Refusals)
        : FSession(Session), FShared(Shared), FBinding(Binding), FRefusals(Refusals) {}

    // Until the caller has logged in and asked for its shell: the shell's
    // channel, or null (the reason logged) when the caller failed or went.
    TChannel Run(TClock::time_point Until, TTerminal& Terminal) {
        while (!FShell) {
            const auto left =
                std::chrono::duration_cast<std::chrono::seconds>(Until - TClock::now());
            if (left.count() <= 0) {
                Refused("login-time");
                return nullptr;
            }
            long timeout = static_cast<long>(left.count());
            ssh_options_set(FSession, SSH_OPTIONS_TIMEOUT, &timeout);
            TMessage message(ssh_message_get(FSession));
            if (!message) {
                if (TClock::now() >= Until) {
                    Refused("login-time");
                }
                return nullptr;
            }
            if (!Take(message.get(), Terminal)) {
                return nullptr;
            }
        }
        return std::move(FChannel);
    }

private:
    void Refused(std::string_view Reason) const {
        nodes::LogRefused({FBinding.peerAddress, FBinding.peerPort, "ssh"}, Reason);
    }

    // False when the login has failed.
    bool Take(ssh_message Message, TTerminal& Terminal) {
        const int type = ssh_message_type(Message);
        const int subtype = ssh_message_subtype(Message);
        if (type == SSH_REQUEST_AUTH) {
            return Authenticate(Message, subtype, Terminal);
        }
        if (!FLoggedIn) {
            ssh_message_reply_default(Message);
            return true;
        }
        if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !FChannel) {
            FChannel.reset(ssh_message_channel_request_open_reply_accept(Message));
            return FChannel != nullptr;
        }
        if (type == SSH_REQUEST_CHANNEL && FChannel &&
            ssh_message_channel_request_channel(Message) == FChannel.get()) {
            if (subtype == SSH_CHANNEL_REQUEST_PTY && !FPty) {
                FPty = true;
                const char* term = ssh_message_channel_request_pty_term(Message);
                Terminal.Type = term != nullptr ? term : "";
                Terminal.Columns = ssh_message_channel_request_pty_width(Message);
                Terminal.Rows = ssh_message_channel_request_pty_height(Message);
                ssh_message_channel_request_reply_success(Message);
                return true;
            }
            if (subtype == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
                Terminal.Columns = ssh_message_channel_request_pty_width(Message);
                Terminal.Rows = ssh_message_channel_request_pty_height(Message);
                return true;
            }
            if (subtype == SSH_CHANNEL_REQUEST_SHELL) {
                FShell = ssh_message_channel_request_reply_success(Message) == SSH_OK;
                return FShell;
            }
        }
        FRefusals.Refuse(RefusedName(Message));
        ssh_message_reply_default(Message);
        return true;
    }

    bool Authenticate(ssh_message Message, int Method, TTerminal& Terminal) {
        if (FLoggedIn) {
            ssh_message_auth_reply_success(Message, 0);
            return true;
        }
        const TAuthorizedKeys* keys = FShared.Keys.get();
        if (keys == nullptr) {
            // An open board: its BBS asks for its own login, as on Telnet.
            Terminal.User = UserClaim(ssh_message_auth_user(Message));
            FLoggedIn = ssh_message_auth_reply_success(Message, 0) == SSH_OK;
            return FLoggedIn;
        }
        if (Method == SSH_AUTH_METHOD_PUBLICKEY) {
            ssh_key key = ssh_message_auth_pubkey(Message);
            const bool known = key != nullptr && Authorized(*keys, key, FBinding.peerAddress);
            const int state = ssh_message_auth_publickey_state(Message);
            if (known && state == SSH_PUBLICKEY_STATE_NONE) {
                // The client asks whether this key would do, before it signs.
                ssh_message_auth_reply_pk_ok_simple(Message);
                return true;
            }
            if (known && state == SSH_PUBLICKEY_STATE_VALID) {
                Terminal.User = UserClaim(ssh_message_auth_user(Message));
                FLoggedIn = ssh_message_auth_reply_success(Message, 0) == SSH_OK;
                return FLoggedIn;
            }
        }
        // "none" is how every client starts; it says which methods there are.
        if (Method != SSH_AUTH_METHOD_NONE &&
            ++FFailures >= FShared.Options.Settings.MaxAuthTries) {
            Refused("login-tries");
            return false;
        }
        ssh_message_auth_set_methods(Message, SSH_AUTH_METHOD_PUBLICKEY);
        ssh_message_reply_default(Message);
        return true;
    }

    ssh_session FSession;
    const TSshServer::TShared& FShared;
    const platform::SocketBinding& FBinding;
    TRefusals& FRefusals;
    TChannel FChannel;
    bool FLoggedIn = false;
    bool FPty = false;
    bool FShell = false;
    int FFailures = 0;
};

TSession StartSession(platform::TcpConnection& Connection, const TSshServer::TShared& Shared) {
    TSession session(ssh_new());
    if (!session) {
        return nullptr;
    }
    // libssh closes what it is given; the connection keeps its own descriptor,
    // through which a stop still ends the stream.
    const int fd = ::fcntl(Connection.binding().handle, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    std::lock_guard lock(const_cast<std::mutex&>(Shared.BindLock));
    if (ssh_bind_accept_fd(Shared.Bind.get(), session.get(), fd) != SSH_OK) {
        ::close(fd);
        return nullptr;
    }
    return session;
}

}  // namespace

void TBindFree::operator()(ssh_bind_struct* Bind) const noexcept {
    ssh_bind_free(Bind);
}

void ServeSshConnection(platform::TcpConnection& Connection, const TSshServer::TShared& Shared) {
    const platform::SocketBinding& binding = Connection.binding();
    const nodes::TCallerName name{binding.peerAddress, binding.peerPort, "ssh"};
    web::THandshakeSlots::TSlot slot =
        web::THandshakeSlots::Enter(Shared.Slots, binding.peerAddress, true, binding.handle);
    if (!slot) {
        nodes::LogRefused(name, "startups");
        Connection.disconnect();
        return;
    }
    const auto until = TClock::now() + Shared.Options.Settings.LoginTime;
    TSession session = StartSession(Connection, Shared);
    if (!session) {
        nodes::LogBusy(name, "descriptors");
        Connection.disconnect();
        return;
    }
    long timeout = static_cast<long>(Shared.Options.Settings.LoginTime.count());
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_handle_key_exchange(session.get()) != SSH_OK) {
        if (nodes::ApplicationTerminating.load()) {
            // A stop ended the stream itself: that caller did not fail.
        } else if (TClock::now() >= until) {
            nodes::LogRefused(name, "login-time");
        } else {
            platform::LogLine line("ssh-key-exchange-failed");
            line.address("from", binding.peerAddress, binding.peerPort)
                .text("error", ssh_get_error(session.get()));
            platform::EventLog::instance().writeLimited(
                platform::Severity::Info, "ssh-key-exchange-failed", binding.peerAddress, line);
        }
        Connection.disconnect();
        return;
    }
    ssh_set_auth_methods(session.get(),
                         Shared.Keys ? SSH_AUTH_METHOD_PUBLICKEY : SSH_AUTH_METHOD_NONE);
    TRefusals refusals(binding);
    TTerminal terminal;
    TChannel channel = TLogin(session.get(), Shared, binding, refusals).Run(until, terminal);
    if (!channel) {
        Connection.disconnect();
        return;
    }
    slot.Release();

    TLiveSession live{nullptr, &refusals};
    ssh_set_message_callback(session.get(), OnLiveMessage, &live);
    ssh_set_blocking(session.get(), 0);
    web::TRelaySockets sockets;
    try {
        sockets = Shared.Relays->Connect();
    } catch (const std::system_error& error) {
        nodes::LogBusy(name, "descriptors", error.code().message());
        ssh_channel_write(channel.get(), "BUSY\r\n", 6);
        ssh_blocking_flush(session.get(), 1000);
        Connection.disconnect();
        return;
    }
    {
        TSshCaller caller(Connection, session.get(), channel.get(), terminal,
                          Shared.Options.Settings.Utf8, std::move(sockets));
        live.Caller = &caller;
        try {
            for (const std::string& line : Shared.Options.GreetingLines) {
                caller.WriteLine(line);
            }
            nodes::SrvExecute(caller, Shared.Service);
        } catch (...) {
            // gone before its greeting, or during the drain; the caller's end disconnects
        }
        live.Caller = nullptr;
    }
    channel.reset();
    session.reset();
    Connection.disconnect();
}

}  // namespace ssh
