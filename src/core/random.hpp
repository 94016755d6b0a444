// Random tokens and identifiers from the cryptographic source (OpenSSL's DRBG).
//
// randomValue() is the 35-character URL-safe token of sessions, anti-forgery tokens, login
// state and bindings, page nonces and hub epochs: 26 characters drawn uniformly from the
// base32 alphabet (130 bits), that text then written in unpadded URL-safe base64.
// randomHex() is the 32-digit identifier of sync revisions and relay epochs.
//
// A failing random source is treated as a broken installation: the process aborts rather
// than hand out a guessable token.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace murlow::core {

std::string randomValue();

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string randomHex();

void RandomBytes(std::span<std::uint8_t> out);

}  // namespace murlow::core
