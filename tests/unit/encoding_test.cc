/*
 * Checks the base64 and SHA-256 helpers against fixed input and output pairs. Base64 is run in
 * both directions, on long input as well, and its decoder must turn down anything but the padded
 * standard form. SHA-256 is checked in its raw and hex forms against the same digests.
 */
#include "cli/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace ozcli {
namespace {

TEST(Base64, RoundTrips) {
  // The entry of three NUL bytes passes its length, since a string built from the bare literal
  // would end at the first NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text) << text;
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }

  // Long input is encoded in pieces; the pieces must join without padding in between.
  std::string big(3 * 65536 * 2 + 2, '\0');
  // Multiplying by 7 and keeping the low byte runs through all 256 byte values, since 7 is odd.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string whole = base64Encode(big);
  EXPECT_EQ(whole.size(), 4 * ((big.size() + 2) / 3));
  // The cut is at a multiple of 3 bytes, so the first part encodes without padding and the parts
  // join exactly. The whole is 393218 bytes, which gives 4 * 131073 = 524292 characters.
  EXPECT_EQ(whole, base64Encode(big.substr(0, 3 * 65536)) + base64Encode(big.substr(3 * 65536)));
  EXPECT_EQ(base64Decode(whole), big);
}

TEST(Base64, DecodingRefusesAllButTheStandardForm) {
  for (std::string_view text : {
           "Zg",   // padding missing
           "Zg=",  // padding short
           "Zm9v Zm9",
           "Zm9v\nZm9",  // blanks, which the library would skip
           "-_8=",       // base64url's alphabet
           "Z===",
           "====",
           "Zg==Zg==",  // padding in the middle
           "Zm9!",
       }) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
}

TEST(Sha256, KnownDigests) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [in, hex] : cases) {
    EXPECT_EQ(sha256Hex(in), hex) << in;
    std::string raw = sha256(in), rawHex;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; 0xe3 gives "e" and
    // then "3".
    for (unsigned char c : raw) {
      constexpr char kHex[] = "0123456789abcdef";
      rawHex += kHex[c >> 4];
      rawHex += kHex[c & 15];
    }
    EXPECT_EQ(rawHex, hex) << in;
  }
  // Bytes after a NUL count.
  EXPECT_NE(sha256Hex(std::string_view("a\0b", 3)), sha256Hex("a"));
}

}  // namespace
}  // namespace ozcli
