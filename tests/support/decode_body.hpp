// Decoders of compressed answers, for tests that read what a browser would. Each refuses an
// output above `limit` and answers nothing on malformed input.
#pragma once

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murlow::testing {

inline std::optional<std::string> Gunzip(std::string_view data, std::size_t limit = 1 << 26) {
  z_stream s{};
  // Adding 16 to windowBits 15 makes zlib accept only the gzip wrapper with a 32 KiB window.
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char chunk[16384];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Stops once the output passes limit, so an oversized stream is cut off at most one 16 KiB chunk
  // past it.
  while (rc == Z_OK && out.size() <= limit) {
    s.next_out = reinterpret_cast<Bytef*>(chunk);
    s.avail_out = sizeof chunk;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - s.avail_out);
    // A buffer error with no input left means the stream ended early, and this break stops the
    // loop from spinning on it.
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  // The stream must reach its end with every input byte consumed, so truncated input and trailing
  // bytes both give nothing.
  const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole || out.size() > limit) return std::nullopt;
  return out;
}

inline std::optional<std::string> Unbrotli(std::string_view data, std::size_t limit = 1 << 26) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = data.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // rc starts at NEEDS_MORE_OUTPUT so the loop runs at least once, and each pass drains up to 16
  // KiB.
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= limit) {
    std::uint8_t chunk[16384];
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // Truncated input ends the loop with NEEDS_MORE_INPUT and fails here, as do a decoder error,
  // leftover input and output over the limit.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || out.size() > limit) {
    return std::nullopt;
  }
  return out;
}

}  // namespace murlow::testing
