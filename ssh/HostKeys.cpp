/*
 * Loads SSH host keys from disk, makes those that are absent, and describes each with its type,
 * fingerprint and path. There are two routes over the same MadeKeys table. The root start checks
 * that the directory, its parent and every existing key file belong to root alone, and reads
 * through a checked descriptor; the ordinary start goes through ReadPrivateKey, which looks at the
 * mode of files this user owns. Both create keys with MakeKey and finish in Describe. A key that
 * cannot be read or made throws, so a caller gets the whole list or nothing.
 */
#include "ssh/HostKeys.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/UniqueFd.h"

namespace ssh {

// Why a looked-at file is not root's alone (see NotRootsAlone); empty when it is.
std::string OwnershipProblem(const struct stat& Info, bool Directory, bool Private);

namespace {

// Bits is 0 for Ed25519, whose keys have one fixed size. The order of MadeKeys is the order of the
// returned keys and of MadeKeyPaths.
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
    // Hash and text are separate libssh allocations, each with its own release call. The hash is
    // no longer needed once the text exists, and goes even if making the text failed.
    ssh_clean_pubkey_hash(&hash);
    std::string fingerprint = text != nullptr ? text : "unknown";
    ssh_string_free_char(text);
    return fingerprint;
}

THostKey Describe(TKey Key, std::string Path) {
    THostKey host;
    host.Type = ssh_key_type_to_char(ssh_key_type(Key.get()));
    host.Fingerprint = Fingerprint(Key.get());
    // The type and the fingerprint are taken first, because the move leaves Key empty.
    host.Key = std::move(Key);
    host.Path = std::move(Path);
    return host;
}

// Writes a new file that only this user can read; never replaces one.
void WriteNewFile(const std::string& Path, const std::string& Text, mode_t Mode) {
    platform::UniqueFd fd(
        ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode));
    if (!fd.valid()) {
        throw std::runtime_error("cannot create " + Path + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < Text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from where the last call
        // stopped.
        const ssize_t n = ::write(fd.get(), Text.data() + written, Text.size() - written);
        if (n <= 0) {
            // errno is saved because unlink may change it. The partial file is removed so that a
            // later start does not find half a key under this name.
            const int error = errno;
            ::unlink(Path.c_str());
            throw std::runtime_error("cannot write " + Path + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // A write can succeed in memory and fail on the disk; fsync brings such an error out before
    // the key is put to use.
    if (::fsync(fd.get()) != 0) {
        throw std::runtime_error("cannot write " + Path + ": " + std::strerror(errno));
    }
}

// Takes over a string that libssh allocated: it is copied, then freed, and must not be used by the
// caller afterwards. Null gives an empty text.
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
        // The private export may have succeeded before the public one failed, so its text is
        // released on this path too.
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
    // WriteNewFile refuses an existing file, hence the unlink before it. A start cut off between
    // these two writes leaves only the .pub; the next one finds no private key, makes a new pair
    // and replaces that leftover.
    WriteNewFile(publicPath, publicKey, 0644);
    WriteNewFile(Path, privateKey, 0600);
    return Describe(std::move(key), Path);
}

THostKey ReadPrivateKey(const std::string& Path) {
    struct stat info {};
    if (::stat(Path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot read the host key " + Path + ": " + std::strerror(errno));
    }
    // The mode is judged only when this user owns the file: 0640 & 0077 is 0040 and is refused,
    // 0600 gives 0 and passes. A file owned by someone else skips the test, since its group access
    // may be what lets this process read it.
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

// The private key of a root start: opened without following a link, its
// owner and mode checked on the descriptor that is then read.
THostKey ReadRootPrivateKey(const std::string& Path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the check for a regular file then
    // refuses. O_NOFOLLOW covers the last part of the path only; the directories before it are
    // checked elsewhere.
    platform::UniqueFd fd(::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ELOOP) {
        throw std::runtime_error("the host key " + Path + " is a symbolic link");
    }
    if (!fd.valid()) {
        throw std::runtime_error("cannot read the host key " + Path + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw std::runtime_error("cannot read the host key " + Path + ": " + std::strerror(errno));
    }
    if (const std::string problem = OwnershipProblem(info, false, true); !problem.empty()) {
        throw std::runtime_error("the host key " + Path + " " + problem);
    }
    constexpr std::size_t Largest = 64 * 1024;  // an RSA key of 16384 bits is about 13 KiB
    // The buffer holds one byte more than is allowed, which tells a full file from one too large:
    // 65536 bytes are read and the next read gives 0, while 65537 bytes fill it and are refused.
    std::string text(Largest + 1, '\0');
    std::size_t got = 0;
    for (ssize_t n = 0; got < text.size(); got += static_cast<std::size_t>(n)) {
        n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            throw std::runtime_error("cannot read the host key " + Path + ": " +
                                     std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
    }
    if (got > Largest) {
        throw std::runtime_error("the host key " + Path + " is larger than a key");
    }
    text.resize(got);
    ssh_key raw = nullptr;
    const int imported =
        ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &raw);
    // The private text is overwritten before the result is looked at, so this happens for a failed
    // import as well.
    std::fill(text.begin(), text.end(), '\0');
    if (imported != SSH_OK) {
        throw std::runtime_error("cannot read the host key " + Path +
                                 ": not a private key without a passphrase");
    }
    return Describe(TKey(raw), Path);
}

std::string Parent(const std::string& Path) {
    // The search starts at the last character but one, so that a closing slash is not taken for
    // the separator: "/etc/ssh/" gives "/etc", "/keys" gives "/" and "keys" gives ".".
    const std::size_t slash = Path.find_last_of('/', Path.size() - 2);
    return slash == std::string::npos ? "." : slash == 0 ? "/" : Path.substr(0, slash);
}

// The root start's directory, made (0755) when absent under a parent that is root's.
void CheckOrMakeRootDirectory(const std::string& Directory) {
    // The parent comes first: whoever may write there could put another directory in this one's
    // place, whatever its own mode.
    if (const std::string problem = NotRootsAlone(Parent(Directory), true, false);
        !problem.empty()) {
        throw std::runtime_error("the host key directory's parent " + Parent(Directory) + " " +
                                 problem);
    }
    // EEXIST is no failure here. Whatever already has the name, a link or a plain file included,
    // is judged by the check that follows.
    if (::mkdir(Directory.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make the host key directory " + Directory + ": " +
                                 std::strerror(errno));
    }
    if (const std::string problem = NotRootsAlone(Directory, true, false); !problem.empty()) {
        throw std::runtime_error("the host key directory " + Directory + " " + problem);
    }
}

}  // namespace

std::string OwnershipProblem(const struct stat& Info, bool Directory, bool Private) {
    // This can only be true for data from lstat, as in NotRootsAlone; fstat on an open descriptor
    // describes the file itself.
    if (S_ISLNK(Info.st_mode)) {
        return "is a symbolic link";
    }
    if (Directory ? !S_ISDIR(Info.st_mode) : !S_ISREG(Info.st_mode)) {
        return Directory ? "is not a directory" : "is not a regular file";
    }
    if (Info.st_uid != 0) {
        return "is not owned by root (owner uid " + std::to_string(Info.st_uid) + ")";
    }
    // Private forbids every bit for group and others, otherwise only their write bits count: a
    // directory of 0755 passes, as 0755 & 0022 is 0, while 0775 leaves 0020 and is refused.
    if ((Info.st_mode & (Private ? 0077 : 0022)) != 0) {
        return Private ? "can be read or written by others than root (chmod 600)"
                       : "can be written by others than root (chmod go-w)";
    }
    return {};
}

std::string NotRootsAlone(const std::string& Path, bool Directory, bool Private) {
    struct stat info {};
    // lstat looks at the link itself, where stat would report on its target and hide that a link
    // is there.
    if (::lstat(Path.c_str(), &info) != 0) {
        return std::string("cannot be looked at: ") + std::strerror(errno);
    }
    return OwnershipProblem(info, Directory, Private);
}

std::vector<THostKey> LoadOrMakeRootHostKeys(const std::string& Directory) {
    CheckOrMakeRootDirectory(Directory);
    std::vector<THostKey> keys;
    for (const TMade& made : MadeKeys) {
        const std::string path = Directory + "/" + made.File;
        struct stat info {};
        // A dangling link counts as present with lstat, so it reaches ReadRootPrivateKey and is
        // refused there instead of being taken for an absent key.
        if (::lstat(path.c_str(), &info) == 0) {
            keys.push_back(ReadRootPrivateKey(path));
        } else if (errno == ENOENT) {
            keys.push_back(MakeKey(path, made));
        } else {
            throw std::runtime_error("cannot read the host key " + path + ": " +
                                     std::strerror(errno));
        }
    }
    return keys;
}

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

// Gives the names that both LoadOrMake functions use, without looking whether the files exist.
std::vector<std::string> MadeKeyPaths(const std::string& Directory) {
    std::vector<std::string> paths;
    for (const TMade& made : MadeKeys) {
        paths.push_back(Directory + "/" + made.File);
    }
    return paths;
}

// The directory must exist already: unlike the root start, nothing here makes or checks it.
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

// No owner or mode is checked, as a public key may be read by anyone. The result has no private
// half, so it can be shown or compared but cannot sign.
THostKey ReadPublicKey(const std::string& Path) {
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_file(Path.c_str(), &raw) != SSH_OK) {
        throw std::runtime_error("cannot read the public key " + Path);
    }
    return Describe(TKey(raw), Path);
}

}  // namespace ssh
