#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "core/encoding.hpp"

namespace murlow::core {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  unsigned int len = 0;
  // Fetched once: a lookup by name on every call costs more than hashing a cookie.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (kSha256 == nullptr ||
      EVP_Digest(data.data(), data.size(), out.data(), &len, kSha256, nullptr) != 1 ||
      len != out.size()) {
    // Only a broken OpenSSL installation gets here.
    std::fputs("murlow: SHA-256 unavailable\n", stderr);
    std::abort();
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace murlow::core
