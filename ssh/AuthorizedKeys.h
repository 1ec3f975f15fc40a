#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/IpNetwork.h"
#include "ssh/HostKeys.h"

namespace ssh {

// One line of an authorized_keys file that this server can honour.
struct TAuthorizedKey {
    TKey Key;
    // from="...": the addresses the key is good from; empty: any.
    std::vector<platform::IpNetwork> From;
};

// A line left out, and why.
struct TRefusedKeyLine {
    int Line = 0;
    std::string Reason;
};

struct TAuthorizedKeys {
    std::vector<TAuthorizedKey> Keys;
    std::vector<TRefusedKeyLine> Refused;
};

// The lines of an authorized_keys file, in OpenSSH's format. An option is
// honoured or its line refused: restrict and the no-...-forwarding options
// hold anyway (this server forwards nothing), from= with IP addresses and
// networks is checked at every login; every other option (command=,
// environment=, permitopen=, a host name or pattern in from=, ...) refuses
// the line, so that a key is never let in with less restriction than its line asks.
TAuthorizedKeys ParseAuthorizedKeys(std::string_view Text);

// Whether Key, from the caller's address, is one of Keys.
bool Authorized(const TAuthorizedKeys& Keys, ssh_key_struct* Key, std::string_view CallerIp);

}  // namespace ssh
