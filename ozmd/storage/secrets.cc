/*
 * Makes random tokens, derives claim codes from deploy tokens, and encrypts values under one key
 * kept in a file of the data directory. KeyVault::open has to succeed first: it reads that key or
 * creates it, and the vault it returns holds the key for seal and unseal. Those two share one
 * layout, nonce then ciphertext then tag, and the caller must hand unseal the same context that it
 * gave seal. Failures come back as nullopt, an empty string, nullptr or false.
 */
#include "storage/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/encoding.h"

namespace ozmd {

namespace fs = std::filesystem;

namespace {

// Base64 with the URL alphabet and no "=" padding. Bits gather in acc and leave six at a time from
// the top; at most 12 are pending, so older bits shifted out of the 32 do no harm. 32 bytes give
// 43 characters, 24 bytes give 32.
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
  // Leftover bits are padded with zeros on the right: the single byte 0xff gives index 63, then
  // its last two bits give 48, so "_w".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

}  // namespace

std::optional<std::string> newToken(std::string_view prefix) {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return std::string(prefix) + base64url(bytes, sizeof bytes);
}

// The same token gives the same code each time, so the code can be worked out again from the
// token. The fixed first line keeps this hash apart from a plain hash of the token; changing it
// changes every code. An empty result means hashing failed.
std::string claimCode(std::string_view deployToken) {
  std::string md = ozcli::sha256("ozmd claim code\n" + std::string(deployToken));
  if (md.empty()) return "";
  return base64url(reinterpret_cast<const unsigned char*>(md.data()), 24);
}

namespace {

// A sealed value is 12 + 16 = 28 bytes longer than its plain text. Values already stored depend on
// these sizes.
constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

}  // namespace

std::unique_ptr<KeyVault> KeyVault::open(const fs::path& dataDir, std::string& error) {
  fs::path file = dataDir / kKeyFile;
  auto readKey = [&](std::string& key) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // One byte more than a key, so that an overlong file shows: 40 bytes read as 33 and are
    // refused, just as 31 are.
    char buf[kKeyBytes + 1];
    ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buf, sizeof buf) : -1;
    // Owner-only, whoever made it.
    if (n == static_cast<ssize_t>(kKeyBytes) && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
    if (n != static_cast<ssize_t>(kKeyBytes)) return false;
    key.assign(buf, kKeyBytes);
    return true;
  };
  std::string key;
  if (readKey(key)) return std::unique_ptr<KeyVault>(new KeyVault(std::move(key)));
  struct stat there {};
  // Whatever already has this name, even a dangling symlink, is left in place, because a new key
  // could not open values sealed under the old one.
  if (::lstat(file.c_str(), &there) == 0) {
    error = "the key file " + file.string() + " is damaged (it must hold 32 bytes)";
    return nullptr;
  }
  // Written whole under a temporary name and linked into place: two services starting at
  // once end up with the one key that was linked first.
  unsigned char bytes[kKeyBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    error = "no randomness for the key file";
    return nullptr;
  }
  fs::path temp = dataDir / (std::string(kKeyFile) + ".tmp" + std::to_string(::getpid()));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Synced before it is linked, so that the final name does not appear ahead of the key's bytes on
  // disk.
  bool ok = fd >= 0 && ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) &&
            ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  // link() refuses to replace an existing file, where rename() would. EEXIST therefore means
  // another process came first, and counts as success.
  ok = ok && (::link(temp.c_str(), file.c_str()) == 0 || errno == EEXIST);
  ::unlink(temp.c_str());
  // The key is read back from the file instead of taken from bytes, since the linked file may hold
  // the other process's key.
  if (!ok || !readKey(key)) {
    error = "cannot write the key file " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<KeyVault>(new KeyVault(std::move(key)));
}

// AES-256-GCM. The context is authenticated but not stored in the result, so a value sealed for
// one context does not open under another. sealed is assigned only on success.
bool KeyVault::seal(std::string_view context, std::string_view plain, std::string& sealed) const {
  unsigned char nonce[kNonceBytes];
  // Fresh for each call: GCM loses its protection when a nonce repeats under one key.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce, nonce + kNonceBytes, o);
  int len = 0, fin = 0;
  // The order is fixed by GCM: key and nonce, then the context (a null output marks it as
  // authenticated only), then the text, and the tag only after the final step. Ten bytes of text
  // land at offsets 12 to 21 and the tag at 22 to 37.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key_.data()), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + kNonceBytes, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + kNonceBytes + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                o + kNonceBytes + plain.size()) == 1;
  if (ok) sealed = std::move(out);
  return ok;
}

bool KeyVault::unseal(std::string_view context, std::string_view sealed, std::string& plain) const {
  // Keeps the subtraction below from wrapping around; exactly 28 bytes is valid and stands for an
  // empty text.
  if (sealed.size() < kNonceBytes + kTagBytes) return false;
  size_t n = sealed.size() - kNonceBytes - kTagBytes;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  std::string out(n, '\0');
  unsigned char tag[kTagBytes];
  std::copy(in + kNonceBytes + n, in + sealed.size(), tag);
  int len = 0, fin = 0;
  // The tag is set before the final step, which compares it and fails if the key, context, nonce,
  // ciphertext or tag differs. Until then the bytes in out are unverified, so they reach plain
  // only when the whole chain succeeds.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()), in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        in + kNonceBytes, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (ok) plain = std::move(out);
  return ok;
}

}  // namespace ozmd
