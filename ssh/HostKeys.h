#pragma once

#include <memory>
#include <string>
#include <vector>

struct ssh_key_struct;

namespace ssh {

struct TKeyFree {
    void operator()(ssh_key_struct* Key) const noexcept;
};
using TKey = std::unique_ptr<ssh_key_struct, TKeyFree>;

struct THostKey {
    TKey Key;
    std::string Type;         // "ssh-ed25519", "ssh-rsa"
    std::string Fingerprint;  // "SHA256:..."
    std::string Path;
};

// The private host keys of the named files; throws std::runtime_error naming
// the file that cannot be read.
std::vector<THostKey> ReadHostKeys(const std::vector<std::string>& Paths);

// The host keys kept in Directory (ssh_host_ed25519_key, ssh_host_rsa_key
// and their .pub), made there at the first start: Ed25519, and RSA of 3072
// bits for older terminals, readable by this user alone. Throws
// std::runtime_error with the cause when they can be neither read nor made.
std::vector<THostKey> LoadOrMakeHostKeys(const std::string& Directory);

// The files a start in Directory reads, private first.
std::vector<std::string> MadeKeyPaths(const std::string& Directory);

// A public key file's type and fingerprint, for --check; throws std::runtime_error.
THostKey ReadPublicKey(const std::string& Path);

}  // namespace ssh
