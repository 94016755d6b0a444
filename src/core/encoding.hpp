// Byte-to-text encodings: hexadecimal for digests and random identifiers, RFC 4648 base32 and
// base64 (standard and URL-safe) for tokens and cookie values, and HTML/XML text escaping.
//
// Bytes travel in std::string / std::string_view. Decoders are strict: any byte outside the
// alphabet, misplaced or missing padding, or non-zero unused trailing bits is refused with
// ErrEncoding, so each text has exactly one decoding and each value exactly one text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace murlow::core {

inline const Error ErrEncoding{"invalid encoding"};

// RFC 4648 base32 alphabet.
inline constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

enum class Padding { kWith, kWithout };

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const std::uint8_t> bytes);

std::string Base32Encode(std::string_view bytes, Padding padding);

// URL-safe alphabet ("-", "_"), never padded.
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

// Standard alphabet ("+", "/"), always padded to a multiple of four.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// Text safe inside HTML or XML elements and quoted attributes: < > & " ' become references.
std::string HtmlEscape(std::string_view text);

}  // namespace murlow::core
