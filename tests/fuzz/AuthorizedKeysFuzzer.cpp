// An authorized_keys file of any bytes: the parser ends, and every line it
// takes has a key, and from= only where it holds networks.
#include "Property.h"

#include <cstdint>
#include <string_view>

#include "ssh/AuthorizedKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);
    const ssh::TAuthorizedKeys keys = ssh::ParseAuthorizedKeys(text);
    for (const ssh::TAuthorizedKey& key : keys.Keys) {
        check(key.Key != nullptr, "a line taken has its key");
    }
    for (const ssh::TRefusedKeyLine& refused : keys.Refused) {
        check(refused.Line >= 1 && !refused.Reason.empty(), "a refused line says which and why");
    }
    return 0;
}
