// UTF-8 text rules shared by every package: the strict validity test, code-point counts and
// cuts for bounded texts, and the repair used before text is written as JSON.
//
// Strict means what RFC 3629 allows: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF. Where text is invalid, each byte that does not begin a valid sequence counts
// as one code point and is replaced by one U+FFFD, so counts, cuts and repairs agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murlow::core {

// One decoded code point at the start of a text.
struct Rune {
  char32_t value;    // U+FFFD when !valid
  std::size_t size;  // bytes taken: 1 for an invalid byte, 0 only for empty input
  bool valid;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

Rune DecodeRune(std::string_view s);

bool ValidUtf8(std::string_view s);

std::size_t CountCodePoints(std::string_view s);

// The longest prefix of `s` with at most `max` code points; a sequence is never split.
std::string_view CutCodePoints(std::string_view s, std::size_t max);

// `s` with every invalid byte replaced by U+FFFD; valid text comes back unchanged.
std::string SanitizeUtf8(std::string_view s);

// Unicode white space: the ASCII spaces, U+0085, U+00A0 and the Unicode space separators.
inline bool IsSpace(char32_t c) {
  if (c <= 0xA0) return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character that starts at s[i], or 0 (an invalid byte is not
// white space). Inline: the chat-line parser calls it per byte.
inline std::size_t SpaceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  const Rune r = DecodeRune(s.substr(i));
  return r.valid && IsSpace(r.value) ? r.size : 0;
}

// `s` without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace murlow::core
