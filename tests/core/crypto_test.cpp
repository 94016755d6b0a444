/*
 * Checks the SHA-256 helpers against fixed input and digest pairs, from the empty input up to a
 * million-byte one, both as hex text and as raw bytes, and checks that ConstantTimeEqual accepts
 * only inputs of the same length and content.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

namespace murlow::core {
namespace {

// FIPS 180-2 examples.
TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.in), c.hex);
  // The raw digest holds the bytes the hex spells: its first and last bytes match the first and
  // last hex pairs of the "abc" case.
  const Sha256Digest raw = Sha256("abc");
  EXPECT_EQ(raw.front(), 0xba);
  EXPECT_EQ(raw.back(), 0xad);
}

TEST(CryptoTest, ConstantTimeEqualNeedsSameLengthAndBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Prefix pairs appear in both orders, so a comparison that stopped at the shorter length would
  // wrongly report them equal.
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "toke", false},
      {"toke", "token", false},
      {"a\0b"s, "a\0c"s, false},  // bytes after a zero still count
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a;
}

}  // namespace
}  // namespace murlow::core
