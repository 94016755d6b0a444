#include "core/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/encoding.hpp"

namespace murlow::core {

void RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; callers ask for a few dozen bytes.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("murlow: cryptographic random source failed\n", stderr);
    std::abort();
  }
}

std::string randomValue() {
  std::array<std::uint8_t, 26> bytes;
  RandomBytes(bytes);
  std::string text(bytes.size(), '\0');
  // 32 divides 256, so the low five bits of a uniform byte are uniform.
  for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = kBase32Alphabet[bytes[i] & 31];
  return Base64UrlEncode(text);
}

std::string randomHex() {
  std::array<std::uint8_t, 16> bytes;
  RandomBytes(bytes);
  return HexEncode(bytes);
}

}  // namespace murlow::core
