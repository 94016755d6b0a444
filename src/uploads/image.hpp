// Image codecs of the upload store: recognise a PNG or JPEG by its first bytes, read its header
// alone, then decode it and encode the pixels again, so that nothing of the uploaded bytes but
// the picture survives (no metadata, no trailing data, no crafted chunks).
//
// Both steps are plain blocking functions: the store runs them on the worker pool. Memory is
// bounded by the pixels the caller allows: a baseline JPEG or a non-interlaced PNG streams
// rows from decoder to encoder; an interlaced PNG is held whole at up to 4 bytes a pixel; a
// progressive or multi-scan JPEG keeps the decoder's coefficients (2 bytes per sample). The
// decoders refuse a side longer than 65535 pixels (libjpeg's own limit is 65500), which keeps
// every row buffer small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace murlow::uploads {

enum class ImageFormat { kPng, kJpeg };

// "image/png" or "image/jpeg".
std::string_view MimeType(ImageFormat format);

struct ImageHeader {
  ImageFormat format;
  std::uint32_t width;
  std::uint32_t height;
};

inline const core::Error ErrUnknownImage{"unrecognised image format"};
inline const core::Error ErrImageLimits{"invalid image or dimension limit exceeded"};
inline const core::Error ErrInvalidImage{"invalid image"};
inline const core::Error ErrEncodedTooLarge{"encoded image exceeds upload size limit"};

// The format from the first bytes, then the dimensions from the header alone (the PNG IHDR
// with its CRC; the JPEG markers up to the first scan). No pixel is decoded. Zero dimensions
// are reported as they are: the caller's limits refuse them.
core::Result<ImageHeader> ReadImageHeader(std::string_view data);

// Decodes all of `data` as `format` and appends a fresh encoding to `out`: PNG with the default
// compression (8 bits per channel, palette and transparency kept, never interlaced), JPEG as
// baseline at quality 90 (grey stays grey, CMYK becomes RGB). Fails with ErrInvalidImage for
// anything the decoder refuses (warnings and corrupt data included) or for more than
// `max_pixels` pixels, with ErrEncodedTooLarge when the encoding would pass `max_bytes`, and
// with the encoder's message for any other encoder failure. `out` keeps what it held before;
// on failure what was appended is removed.
core::Result<void> Reencode(std::string_view data, ImageFormat format, std::uint64_t max_pixels,
                            std::size_t max_bytes, std::string& out);

// An upload as the store takes it: the header must name the format `mime` gives ("image/png" or
// "image/jpeg") with 1 <= width, 1 <= height and width <= max_pixels / height, else
// ErrImageLimits, before any pixel is decoded; then Reencode.
core::Result<void> Sanitize(std::string_view data, std::string_view mime, std::uint64_t max_pixels,
                            std::size_t max_bytes, std::string& out);

}  // namespace murlow::uploads
