/*
 * Implements the encoders and strict decoders. Base64 packs three bytes into four 6-bit
 * characters, and base32 streams 8-bit bytes out as 5-bit characters. Both base64 decoders share
 * Base64From and its per-alphabet tables.
 */
#include "core/encoding.hpp"

#include <array>

namespace murlow::core {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string HexOf(const unsigned char* p, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so byte 0xA5 gives "a5".
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0x0F];
  }
  return out;
}

std::string Base64Of(std::string_view bytes, std::string_view alphabet, Padding padding) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    // A tail of 1 byte gives 2 characters plus "==", and a tail of 2 bytes gives 3 characters plus
    // "=". So 4 input bytes encode to 8 characters when padded and 6 when not.
    const std::uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (padding == Padding::kWith) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

using DecodeTable = std::array<signed char, 256>;

constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  // -1 marks every byte outside the alphabet, and the decoder refuses it.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kBase64Std);
constexpr DecodeTable kUrlTable = MakeTable(kBase64Url);

// Decodes unpadded text; a lone final character or bits left over in the last one are refused.
Result<std::string> Base64From(std::string_view text, const DecodeTable& table) {
  // One character carries only 6 bits, less than a byte, so a length of 1 mod 4 can never be
  // valid.
  if (text.size() % 4 == 1) return ErrEncoding;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return ErrEncoding;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Only the low bits of acc are ever read. Older bits shifting out of the 32-bit word do no
    // harm, because fewer than 14 are in use at once.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The spare bits must be zero so that each value has one text. For example, 2 characters carry
  // 12 bits: one byte plus 4 spare bits, all of which must be 0.
  if ((acc & ((1U << bits) - 1)) != 0) return ErrEncoding;
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  return HexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  return HexOf(bytes.data(), bytes.size());
}

std::string Base32Encode(std::string_view bytes, Padding padding) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(acc >> bits) & 31];
    }
  }
  // The last partial group is shifted left and filled with zero bits. For example, 1 byte is 8
  // bits: one full character, then 3 bits padded out to a second.
  if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 31];
  if (padding == Padding::kWith) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  return Base64Of(bytes, kBase64Url, Padding::kWithout);
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  return Base64From(text, kUrlTable);
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Of(bytes, kBase64Std, Padding::kWith);
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return ErrEncoding;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return Base64From(text.substr(0, text.size() - pad), kStdTable);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace murlow::core
