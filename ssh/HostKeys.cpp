#include "ssh/HostKeys.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/UniqueFd.h"

namespace ssh {
namespace {

struct TMade {
    const char* File;
    ssh_keytypes_e Type;
    int Bits;
};
constexpr TMade MadeKeys[] = {{"ssh_host_ed25519_key", SSH_KEYTYPE_ED25519, 0},
                              {"ssh_host_rsa_key", SSH_KEYTYPE_RSA, 3072}};

std::string Fingerprint(ssh_key Key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(Key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) {
        return "unknown";
    }
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    std::string fingerprint = text != nullptr ? text : "unknown";
    ssh_string_free_char(text);
    return fingerprint;
}

THostKey Describe(TKey Key, std::string Path) {
    THostKey host;
    host.Type = ssh_key_type_to_char(ssh_key_type(Key.get()));
    host.Fingerprint = Fingerprint(Key.get());
    host.Key = std::move(Key);
    host.Path = std::move(Path);
    return host;
}

// Writes a new file that only this user can read; never replaces one.
void WriteNewFile(const std::string& Path, const std::string& Text, mode_t Mode) {
    platform::UniqueFd fd(::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode));
    if (!fd.valid()) {
        throw std::runtime_error("cannot create " + Path + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < Text.size()) {
        const ssize_t n = ::write(fd.get(), Text.data() + written, Text.size() - written);
        if (n <= 0) {
            const int error = errno;
            ::unlink(Path.c_str());
            throw std::runtime_error("cannot write " + Path + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        throw std::runtime_error("cannot write " + Path + ": " + std::strerror(errno));
    }
}

std::string Exported(char* Base64) {
    std::string text = Base64 != nullptr ? Base64 : "";
    ssh_string_free_char(Base64);
    return text;
}

THostKey MakeKey(const std::string& Path, const TMade& Made) {
    ssh_key raw = nullptr;
    if (ssh_pki_generate(Made.Type, Made.Bits, &raw) != SSH_OK) {
        throw std::runtime_error("cannot make a host key for " + Path);
    }
    TKey key(raw);
    char* privateText = nullptr;
    char* publicText = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &privateText) !=
            SSH_OK ||
        ssh_pki_export_pubkey_base64(key.get(), &publicText) != SSH_OK) {
        ssh_string_free_char(privateText);
        throw std::runtime_error("cannot write the host key " + Path);
    }
    const std::string privateKey = Exported(privateText);
    const std::string publicKey = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " +
                                  Exported(publicText) + "\n";
    // The public half first: a private key without it would be read, yet
    // --check could not show it.
    const std::string publicPath = Path + ".pub";
    ::unlink(publicPath.c_str());
    WriteNewFile(publicPath, publicKey, 0644);
    WriteNewFile(Path, privateKey, 0600);
    return Describe(std::move(key), Path);
}

THostKey ReadPrivateKey(const std::string& Path) {
    struct stat info {};
    if (::stat(Path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot read the host key " + Path + ": " + std::strerror(errno));
    }
    if ((info.st_mode & 0077) != 0 && info.st_uid == ::geteuid()) {
        throw std::runtime_error("the host key " + Path +
                                 " can be read by others than its owner (chmod 600)");
    }
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_file(Path.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK) {
        throw std::runtime_error("cannot read the host key " + Path +
                                 ": not a private key without a passphrase, or unreadable");
    }
    return Describe(TKey(raw), Path);
}

}  // namespace

void TKeyFree::operator()(ssh_key_struct* Key) const noexcept {
    ssh_key_free(Key);
}

std::vector<THostKey> ReadHostKeys(const std::vector<std::string>& Paths) {
    std::vector<THostKey> keys;
    for (const std::string& path : Paths) {
        keys.push_back(ReadPrivateKey(path));
    }
    return keys;
}

std::vector<std::string> MadeKeyPaths(const std::string& Directory) {
    std::vector<std::string> paths;
    for (const TMade& made : MadeKeys) {
        paths.push_back(Directory + "/" + made.File);
    }
    return paths;
}

std::vector<THostKey> LoadOrMakeHostKeys(const std::string& Directory) {
    std::vector<THostKey> keys;
    for (const TMade& made : MadeKeys) {
        const std::string path = Directory + "/" + made.File;
        if (::access(path.c_str(), F_OK) == 0) {
            keys.push_back(ReadPrivateKey(path));
        } else {
            keys.push_back(MakeKey(path, made));
        }
    }
    return keys;
}

THostKey ReadPublicKey(const std::string& Path) {
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_file(Path.c_str(), &raw) != SSH_OK) {
        throw std::runtime_error("cannot read the public key " + Path);
    }
    return Describe(TKey(raw), Path);
}

}  // namespace ssh
