/*
 * Turns the text of an authorized_keys file into keys and refused lines, and later decides whether
 * a caller's key is among them. ParseAuthorizedKeys cuts the text into lines; ParseLine then
 * consumes one line from the left through a shrinking view: options if any, key type, base64. Each
 * option passes through TakeOption, which either accepts it or gives the reason that refuses the
 * whole line. In these helpers a returned string means refusal and nullopt means success. The
 * addresses collected in From take effect in Authorized.
 */
#include "ssh/AuthorizedKeys.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace ssh {
namespace {

// Options that say only what this server never does.
constexpr std::string_view HeldAnyway[] = {"restrict", "no-port-forwarding", "no-agent-forwarding",
                                           "no-x11-forwarding", "no-user-rc"};

std::string Lower(std::string_view Text) {
    std::string lower(Text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool IsKeyType(std::string_view Word) {
    return ssh_key_type_from_name(std::string(Word).c_str()) != SSH_KEYTYPE_UNKNOWN;
}

// The options field: comma-separated, values in double quotes (with \" inside).
// Nothing on a quote left open.
std::optional<std::vector<std::string>> SplitOptions(std::string_view& Rest) {
    std::vector<std::string> options;
    std::string current;
    bool quoted = false;
    std::size_t at = 0;
    for (; at < Rest.size(); ++at) {
        const char c = Rest[at];
        if (quoted) {
            // Only \" is an escape; a backslash before any other character is kept as it stands.
            // The quotes themselves are dropped, so from="a,b",restrict gives the two options
            // from=a,b and restrict.
            if (c == '\\' && at + 1 < Rest.size() && Rest[at + 1] == '"') {
                current += '"';
                ++at;
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            options.push_back(std::move(current));
            current.clear();
        } else if (c == ' ' || c == '\t') {
            // The first blank outside quotes ends the field, and at stays on it for the next
            // NextWord to skip.
            break;
        } else {
            current += c;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    // The last option has no comma after it. A trailing comma therefore yields an empty option,
    // which TakeOption refuses.
    options.push_back(std::move(current));
    Rest.remove_prefix(at);
    return options;
}

// Gives an empty word when nothing but blanks is left. The word is a view into the caller's text,
// which ParseLine relies on.
std::string_view NextWord(std::string_view& Rest) {
    const std::size_t start = Rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        Rest = {};
        return {};
    }
    Rest.remove_prefix(start);
    const std::size_t end = std::min(Rest.find_first_of(" \t"), Rest.size());
    const std::string_view word = Rest.substr(0, end);
    Rest.remove_prefix(end);
    return word;
}

// A reason when the line is refused.
std::optional<std::string> TakeOption(const std::string& Option, TAuthorizedKey& Key) {
    const std::size_t equals = Option.find('=');
    const std::string name = Lower(Option.substr(0, equals));
    if (equals == std::string::npos) {
        if (std::find(std::begin(HeldAnyway), std::end(HeldAnyway), name) != std::end(HeldAnyway)) {
            return std::nullopt;
        }
        return "option " + name + " is not honoured here";
    }
    if (name != "from") {
        return "option " + name + " is not honoured here";
    }
    std::string_view list(Option);
    list.remove_prefix(equals + 1);
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string_view entry = list.substr(0, comma);
        // The cut is limited to what is left, as the last entry has no comma behind it. For "a,b"
        // the first pass removes two characters and the second removes one.
        list.remove_prefix(std::min(comma + 1, list.size()));
        const std::optional<platform::IpNetwork> network = platform::parseIpNetwork(entry);
        if (!network) {
            return "from= holds more than IP addresses and networks";
        }
        Key.From.push_back(*network);
    }
    // Authorized reads an empty From as any address, so from="" must refuse the line rather than
    // open the key to everyone.
    if (Key.From.empty()) {
        return "from= is empty";
    }
    return std::nullopt;
}

std::optional<std::string> ParseLine(std::string_view Rest, TAuthorizedKey& Key) {
    std::string_view type = NextWord(Rest);
    if (!IsKeyType(type)) {
        // Options come first, then the key.
        Rest = std::string_view(type.data(), Rest.data() + Rest.size() - type.data());
        std::optional<std::vector<std::string>> options = SplitOptions(Rest);
        if (!options) {
            return "a quote left open";
        }
        for (const std::string& option : *options) {
            if (std::optional<std::string> reason = TakeOption(option, Key)) {
                return reason;
            }
        }
        type = NextWord(Rest);
        if (!IsKeyType(type)) {
            return "no key type";
        }
    }
    // Whatever follows the base64 word, usually the key's comment, is ignored.
    const std::string_view base64 = NextWord(Rest);
    ssh_key raw = nullptr;
    if (base64.empty() || ssh_pki_import_pubkey_base64(
                              std::string(base64).c_str(),
                              ssh_key_type_from_name(std::string(type).c_str()), &raw) != SSH_OK) {
        return "not a public key";
    }
    Key.Key.reset(raw);
    return std::nullopt;
}

}  // namespace

TAuthorizedKeys ParseAuthorizedKeys(std::string_view Text) {
    TAuthorizedKeys keys;
    int number = 0;
    while (!Text.empty()) {
        // Blank lines and comment lines count too, so that a refused line's number is the one an
        // editor shows, starting at 1.
        ++number;
        const std::size_t end = std::min(Text.find('\n'), Text.size());
        std::string_view line = Text.substr(0, end);
        Text.remove_prefix(std::min(end + 1, Text.size()));
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#') {
            continue;
        }
        TAuthorizedKey key;
        // A refused line may leave key partly filled, for instance with From entries; it goes out
        // of scope here and never reaches Keys.
        if (std::optional<std::string> reason = ParseLine(line.substr(start), key)) {
            keys.Refused.push_back({number, std::move(*reason)});
        } else {
            keys.Keys.push_back(std::move(key));
        }
    }
    return keys;
}

bool Authorized(const TAuthorizedKeys& Keys, ssh_key_struct* Key, std::string_view CallerIp) {
    // An address that does not parse leaves caller empty. Such a caller can still use a key
    // without from=, but matches no entry that has one.
    const std::optional<platform::IpAddress> caller = platform::parseIpAddress(CallerIp);
    for (const TAuthorizedKey& entry : Keys.Keys) {
        // A matching key whose networks do not hold the caller does not end the search: a later
        // line may list the same key with other addresses.
        if (ssh_key_cmp(entry.Key.get(), Key, SSH_KEY_CMP_PUBLIC) != 0) {
            continue;
        }
        if (entry.From.empty()) {
            return true;
        }
        for (const platform::IpNetwork& network : entry.From) {
            if (caller && network.contains(*caller)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace ssh
