#pragma once

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// The entity tag of a page file's body, quoted as it goes on the wire: a
// digest of the bytes, so that a tag changes exactly when the file does. The
// build gives each bundled file its tag with this, and the start the files
// it makes from the settings.
inline std::string PageEntityTag(std::string_view Body) {
    sha256_ctx hash;
    sha256_init(&hash);
    sha256_update(&hash, Body.size(), reinterpret_cast<const std::uint8_t*>(Body.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&hash, sizeof digest, digest);
    constexpr std::size_t Kept = 15;  // 120 bits, 20 characters of base64
    std::string tag(BASE64_ENCODE_RAW_LENGTH(Kept), '\0');
    base64_encode_raw(tag.data(), Kept, digest);
    return "\"" + tag + "\"";
}

}  // namespace web
