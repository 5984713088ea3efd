#include "storage/secrets.h"

#include <openssl/rand.h>

#include "cli/encoding.h"

namespace ozmd {

namespace {

std::string base64url(const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

}  // namespace

std::optional<std::string> newToken(std::string_view prefix) {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return std::string(prefix) + base64url(bytes, sizeof bytes);
}

std::string claimCode(std::string_view deployToken) {
  std::string md = ozcli::sha256("ozmd claim code\n" + std::string(deployToken));
  if (md.empty()) return "";
  return base64url(reinterpret_cast<const unsigned char*>(md.data()), 24);
}

}  // namespace ozmd
