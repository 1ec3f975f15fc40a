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

// The host keys of a root start, kept in Directory (ssh_host_ed25519_key and
// ssh_host_rsa_key, with their .pub), read as root and made there at the first
// root start. The directory and its parent must be root's alone (not a link,
// owned by root, writable by no group or other user), each private key a
// regular file (not a link), owned by root and neither readable nor writable
// by others. Throws std::runtime_error with the cause otherwise.
std::vector<THostKey> LoadOrMakeRootHostKeys(const std::string& Directory);

// Why the file or directory of Path is not root's alone as a root start
// requires (Private: no group or other bits at all); empty when it is. Looks
// without following a link and without reading the file, so any user may ask.
std::string NotRootsAlone(const std::string& Path, bool Directory, bool Private);

// A public key file's type and fingerprint, for --check; throws std::runtime_error.
THostKey ReadPublicKey(const std::string& Path);

}  // namespace ssh
