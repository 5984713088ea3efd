#pragma once
// Secrets. A token leaves the service once, in the answer that makes it; the database
// keeps only its SHA-256 in hex (ozcli::sha256Hex). Secrets that must be read back (an
// agent's keys, a connector's token) are sealed with the data folder's key.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ozmd {

// A new random token: the prefix and 32 random bytes in unpadded base64url. nullopt
// when the system has no randomness to give.
std::optional<std::string> newToken(std::string_view prefix);

// The claim code of an app, derived from its deploy token, so that every update made
// with that token can show the same claim link while only digests are stored.
std::string claimCode(std::string_view deployToken);

// The sealing key of one data folder.
class KeyVault {
 public:
  // Reads DIR/kKeyFile, making it (32 random bytes, mode 0600) when missing.
  static std::unique_ptr<KeyVault> open(const std::filesystem::path& dataDir, std::string& error);
  static constexpr std::string_view kKeyFile = "agent-keys.key";

  // context binds a sealed value to where it is kept: it opens only with the same context.
  bool seal(std::string_view context, std::string_view plain, std::string& sealed) const;
  bool unseal(std::string_view context, std::string_view sealed, std::string& plain) const;

 private:
  explicit KeyVault(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace ozmd
