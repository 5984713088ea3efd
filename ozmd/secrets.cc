/*
 * Makes random tokens and derives digests and claim codes from them, with OpenSSL supplying
 * randomness and hashing. digest and claimCode go through the same sha256 helper but hash
 * different input and encode it differently. Failure shows as nullopt or as an empty string, so
 * callers have to test the result before using it. Base64 decoding stands apart from the tokens
 * and is stricter than the OpenSSL call it rests on.
 */
#include "secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ozmd {

namespace {

// Fewer than 6 bits wait in acc between bytes, so what the shift pushes out at the top has already
// been written.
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
  // 32 bytes are 256 bits: 42 full characters and 4 bits left, which are moved up by 2 to make the
  // 43rd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

bool sha256(std::string_view text, unsigned char (&md)[32]) {
  unsigned int len = 0;
  return EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

}  // namespace

std::optional<std::string> newToken(std::string_view prefix) {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return std::string(prefix) + base64url(bytes, sizeof bytes);
}

std::string digest(std::string_view text) {
  unsigned char md[32];
  if (!sha256(text, md)) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string claimCode(std::string_view deployToken) {
  unsigned char md[32];
  // The leading line sets this hash apart from digest() of the same token, which would otherwise
  // hold the same bytes.
  std::string input = "ozmd claim code\n" + std::string(deployToken);
  if (!sha256(input, md)) return "";
  // 24 bytes are 192 bits, exactly 32 characters with no bits left over.
  return base64url(md, 24);
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes and skips blanks; neither belongs
  // in an upload.
  size_t pad = 0;
  // A non-empty text has at least 4 characters here, so size() - 2 stays in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Stops short of the padding, so a '=' further in is refused, as in "AA=A".
  for (size_t i = 0; i + pad < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  // With blanks refused above, n is 3 for each 4 characters: "QQ==" gives 3 - 2 = 1 byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace ozmd
