/*
 * Checks the base64, base64url and hex codecs in both directions. One table of vectors drives
 * encoding and decoding for both base64 alphabets, and lists of malformed texts show that the
 * decoders are strict.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace encoding_test {

// One byte string with its padded standard form and its unpadded URL form.
struct Vector {
  std::string bytes;
  std::string base64;
  std::string base64url;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific characters.
const std::vector<Vector> kVectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
    {std::string("\x00\x00", 2), "AAA=", "AAA"},
};

// The last two vectors need their explicit lengths, since a plain literal would stop at the first
// zero byte.
TEST(Base64, EncodesAndDecodesRfcVectors) {
  for (const Vector& v : kVectors) {
    const base::Bytes bytes = base::to_bytes(v.bytes);
    EXPECT_EQ(base::base64_encode(bytes), v.base64) << v.base64;
    EXPECT_EQ(base::base64url_encode(bytes), v.base64url) << v.base64url;
    EXPECT_EQ(base::base64_decode(v.base64).value(), bytes) << v.base64;
    EXPECT_EQ(base::base64url_decode(v.base64url).value(), bytes) << v.base64url;
  }
}

// One byte string must have one accepted text. `Zg==` decodes to `f`, while in `Zh==` the last
// four bits of `h` are 0001 and belong to no byte, so it is refused.
TEST(Base64, RejectsNonCanonicalOrForeignText) {
  const char* bad_standard[] = {
      "Zg",         // padding missing
      "Zg=",        // length not a multiple of 4
      "Zh==",       // unused bits not zero
      "Zm9=",       // unused bits not zero
      "Zg==Zg==",   // padding in the middle
      "Z===",       // three padding characters
      "====",       //
      "Zm9v\n",     // line break
      "Zm9v YmFy",  // blank
      "-__-",       // URL-safe alphabet
      "Zm9v\xc3\xa9",
  };
  for (const char* text : bad_standard) {
    auto r = base::base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, base::ErrorKind::Parse);
  }
  // The URL form refuses padding. `Z` and `Zm9vY` leave a single character over, whose 6 bits
  // cannot fill a byte.
  const char* bad_url[] = {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "+//+", "Zm 9v"};
  for (const char* text : bad_url) EXPECT_FALSE(base::base64url_decode(text).has_value()) << text;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const base::Bytes bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(base::hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(base::hex_encode({}), "");
  for (const char* text : {"000fa5ff", "000FA5FF", "000Fa5fF"}) {
    EXPECT_EQ(base::hex_decode(text).value(), bytes) << text;
  }
  EXPECT_TRUE(base::hex_decode("").value().empty());
}

TEST(Hex, RejectsOddLengthAndNonHexCharacters) {
  // Prefixes, signs and blanks are refused even where the length is even, as in `0x00`.
  for (const char* text : {"0", "abc", "0g", "zz", " 00", "00 ", "0x00", "-1"}) {
    auto r = base::hex_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, base::ErrorKind::Parse);
  }
}

}  // namespace encoding_test
