#pragma once
// Base64 and SHA-256, over OpenSSL's libcrypto.

#include <optional>
#include <string>
#include <string_view>

namespace ozcli {

// Standard padded Base64 (RFC 4648).
std::string base64Encode(std::string_view bytes);
// Standard padded Base64 decoded; nullopt for anything that is not exactly that (blanks,
// missing padding and other alphabets are refused).
std::optional<std::string> base64Decode(std::string_view text);

// The 32 bytes of the SHA-256 digest of data; "" only when the library fails.
std::string sha256(std::string_view data);
// The same digest in lower-case hex.
std::string sha256Hex(std::string_view data);

}  // namespace ozcli
