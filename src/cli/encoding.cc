#include "cli/encoding.h"

// SHA-256 through its own functions, not EVP: EVP_Digest and even SHA256() go through
// the provider machinery, which links in every algorithm OpenSSL has and costs each
// start of the program some 16,000 relocations. They are deprecated, not going away
// within OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace ozcli {

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length and writes a final NUL: encode in chunks whose
  // size is a multiple of 3 so that no padding lands in the middle.
  constexpr size_t kChunk = 3 * 65536;
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t o = 0;
  for (size_t i = 0; i < bytes.size(); i += kChunk) {
    size_t len = std::min(kChunk, bytes.size() - i);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o),
                            reinterpret_cast<const unsigned char*>(bytes.data() + i),
                            static_cast<int>(len));
    o += static_cast<size_t>(n);
  }
  out.resize(o);
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes and skips blanks; neither belongs
  // in the result.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 ||
      SHA256_Final(md, &ctx) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : sha256(data)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

}  // namespace ozcli
