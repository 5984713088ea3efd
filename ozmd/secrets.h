#pragma once
// Tokens and their digests. A token leaves the service once, in the answer that makes
// it; the database keeps only its SHA-256.

#include <optional>
#include <string>
#include <string_view>

namespace ozmd {

// A new random token: the prefix and 32 random bytes in unpadded base64url. nullopt
// when the system has no randomness to give.
std::optional<std::string> newToken(std::string_view prefix);

// Lower-case hex SHA-256 of text: the only form in which a token is stored.
std::string digest(std::string_view text);

// The claim code of an app, derived from its deploy token, so that every update made
// with that token can show the same claim link while only digests are stored.
std::string claimCode(std::string_view deployToken);

// Standard padded Base64 decoding; nullopt for anything that is not exactly that.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace ozmd
