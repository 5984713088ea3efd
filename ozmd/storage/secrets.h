#pragma once
// Tokens. A token leaves the service once, in the answer that makes it; the database
// keeps only its SHA-256 in hex (ozcli::sha256Hex).

#include <optional>
#include <string>
#include <string_view>

namespace ozmd {

// A new random token: the prefix and 32 random bytes in unpadded base64url. nullopt
// when the system has no randomness to give.
std::optional<std::string> newToken(std::string_view prefix);

// The claim code of an app, derived from its deploy token, so that every update made
// with that token can show the same claim link while only digests are stored.
std::string claimCode(std::string_view deployToken);

}  // namespace ozmd
