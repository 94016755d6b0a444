// Digests and comparisons of secrets: SHA-256 (sessions and login bindings are keyed by the
// digest of their cookie value; stored records carry the hex digest of their bytes) and the
// constant-time equality used wherever a presented token meets a stored one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace murlow::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Hash for unordered maps keyed by a digest: its bytes are already uniform.
struct Sha256DigestHash {
  std::size_t operator()(const Sha256Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Equal lengths and equal bytes. The time taken depends on the lengths only, never on where
// the contents differ; a length mismatch answers false at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace murlow::core
