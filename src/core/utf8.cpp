/*
 * Implements the strict UTF-8 rules around one decoder, DecodeRune, that every other function
 * steps through after skipping ASCII runs eight bytes at a time. An invalid byte always decodes as
 * one byte of U+FFFD. As a result, validation, counting, cutting, sanitizing and trimming all walk
 * a text in the same steps.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace murlow::core {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Length of the run of ASCII bytes at the start of s, eight bytes at a time.
std::size_t AsciiPrefix(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Any byte with its high bit set stops the word scan, and the loop below finds its exact
    // position.
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool Continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  constexpr Rune kInvalid{kReplacementChar, 1, false};
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1, true};
  // The second byte's range depends on the lead byte: this is where overlongs, surrogates and
  // values above U+10FFFF are refused (RFC 3629, section 4).
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t size;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    size = 2, value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    size = 3, value = c & 0x0F;
    // E0 80 80, an overlong form of U+0000, fails because E0 needs a second byte of at least A0;
    // ED A0 80 (U+D800) fails on ED's limit of 9F.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    size = 4, value = c & 0x07;
    // F0 needs at least 90 to refuse overlongs, and F4 allows at most 8F, so F4 90 80 80, above
    // U+10FFFF, is refused.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes never start a sequence.
    return kInvalid;
  }
  // A truncated or broken sequence takes only its lead byte, so the bytes after it are decoded
  // again: E2 82 then "A" gives two U+FFFD, then "A".
  if (s.size() < size || p[1] < lo || p[1] > hi) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    if (!Continuation(p[i])) return kInvalid;
    value = (value << 6) | (p[i] & 0x3F);
  }
  return {value, size, true};
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    i += AsciiPrefix(s.substr(i));
    if (i == s.size()) break;
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::size_t CountCodePoints(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t ascii = AsciiPrefix(s.substr(i));
    count += ascii;
    i += ascii;
    if (i == s.size()) break;
    i += DecodeRune(s.substr(i)).size;
    ++count;
  }
  return count;
}

std::string_view CutCodePoints(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  // Each step takes at least one byte of non-empty input, so the loop ends; an invalid byte counts
  // as one code point, as in CountCodePoints.
  for (std::size_t n = 0; n < max && i < s.size(); ++n) i += DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t ascii = AsciiPrefix(s.substr(i));
    out.append(s.substr(i, ascii));
    i += ascii;
    if (i == s.size()) break;
    const Rune r = DecodeRune(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      out.append(kReplacementUtf8);
    }
    i += r.size;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t first = 0;
  while (std::size_t w = SpaceAt(s, first)) first += w;
  // Decoding runs forwards: the end is the end of the last character that is not white space.
  std::size_t end = first;
  for (std::size_t i = first; i < s.size();) {
    const std::size_t w = SpaceAt(s, i);
    if (w != 0) {
      i += w;
      continue;
    }
    // Only characters that are not white space move `end`, so trailing spaces fall outside the
    // result; an invalid byte is not white space and is kept.
    i += std::max<std::size_t>(DecodeRune(s.substr(i)).size, 1);
    end = i;
  }
  return s.substr(first, end - first);
}

}  // namespace murlow::core
