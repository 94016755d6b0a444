// What the PNG and JPEG codecs share. Package-internal.
//
// libpng and libjpeg report errors by calling a function that must not return; ours longjmp
// back to a small C-style function that set the jump point. Everything between the two holds
// only plain data (the job records below), so no destructor is ever skipped; the C++ caller
// releases what the job holds after the jump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "uploads/image.hpp"

namespace murlow::uploads {

// Longest side either decoder accepts.
inline constexpr std::uint32_t kMaxSide = 65535;

// Where an encoder writes. `out` has room for `limit` bytes reserved before the codec runs,
// so appending never allocates and cannot throw inside a C callback.
struct encodeSink {
  std::string* out;
  std::size_t limit;  // out->size() never passes it
  bool full;          // a write was refused
};

// False (and `full` set) when `n` more bytes would pass the limit.
inline bool sinkAppend(encodeSink* sink, const void* data, std::size_t n) {
  if (n > sink->limit - sink->out->size()) {
    sink->full = true;
    return false;
  }
  sink->out->append(static_cast<const char*>(data), n);
  return true;
}

// Room for the longest message either library writes.
inline constexpr std::size_t kCodecMessage = 200;

// The JPEG dimensions as libjpeg reads them from the markers before the first scan.
core::Result<ImageHeader> readJpegHeader(std::string_view data);

core::Result<void> reencodePng(std::string_view data, std::uint64_t max_pixels, encodeSink& sink);
core::Result<void> reencodeJpeg(std::string_view data, std::uint64_t max_pixels, encodeSink& sink);

}  // namespace murlow::uploads
