/*
 * Identifies an upload as PNG or JPEG by its signature and reads its dimensions. PNG headers are
 * checked here field by field against the IHDR chunk, while JPEG headers come from the codec's
 * reader. Sanitize turns away images whose declared type, size or pixel count does not fit, then
 * has Reencode write a fresh encoding into the caller's string through a bounded sink.
 */
#include "uploads/image.hpp"

#include <zlib.h>

#include "uploads/codec.hpp"

namespace murlow::uploads {
namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kJpegSignature{"\xff\xd8", 2};

// The caller must ensure that `at` + 4 is within `b`.
std::uint32_t bigEndian32(std::string_view b, std::size_t at) {
  auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(b[at + i])}; };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// These are the PNG standard's allowed bit depths per color type: 0 grey, 2 RGB, 3 palette, 4 grey
// with alpha, 6 RGBA.
bool validPngType(unsigned depth, unsigned color) {
  switch (color) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// The IHDR chunk, which must come first: length 13, the fields valid, the CRC right.
core::Result<ImageHeader> readPngHeader(std::string_view data) {
  // 8 signature bytes, 4 length bytes, 4 type bytes, 13 data bytes and 4 CRC bytes give 33.
  constexpr std::size_t kEnd = 8 + 8 + 13 + 4;
  if (data.size() < kEnd || bigEndian32(data, 8) != 13 || data.substr(12, 4) != "IHDR") {
    return ErrUnknownImage;
  }
  std::string_view chunk = data.substr(12, 4 + 13);
  // The CRC covers the chunk type and data, the 17 bytes from offset 12, and is stored at offset
  // 29.
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  if (crc != bigEndian32(data, 29)) return ErrUnknownImage;
  std::uint32_t width = bigEndian32(data, 16);
  std::uint32_t height = bigEndian32(data, 20);
  auto field = [&](std::size_t i) { return static_cast<unsigned char>(data[24 + i]); };
  // PNG caps each side at 2^31 − 1. The compression and filter methods must be 0, and the
  // interlace method 0 or 1.
  if (width > 0x7fffffff || height > 0x7fffffff || !validPngType(field(0), field(1)) ||
      field(2) != 0 || field(3) != 0 || field(4) > 1) {
    return ErrUnknownImage;
  }
  return ImageHeader{ImageFormat::kPng, width, height};
}

}  // namespace

std::string_view MimeType(ImageFormat format) {
  // Any format other than PNG is reported as JPEG.
  return format == ImageFormat::kPng ? "image/png" : "image/jpeg";
}

core::Result<ImageHeader> ReadImageHeader(std::string_view data) {
  if (data.starts_with(kPngSignature)) return readPngHeader(data);
  if (data.starts_with(kJpegSignature)) return readJpegHeader(data);
  return ErrUnknownImage;
}

core::Result<void> Reencode(std::string_view data, ImageFormat format, std::uint64_t max_pixels,
                            std::size_t max_bytes, std::string& out) {
  std::size_t before = out.size();
  // Reserved whole up front: the codecs append from C callbacks, where a reallocation (and
  // its possible exception) must not happen. Pages never written are never touched.
  out.reserve(before + max_bytes);
  // The limit is the absolute length of `out`, so existing content does not count against
  // max_bytes.
  encodeSink sink{&out, before + max_bytes, false};
  auto done = format == ImageFormat::kPng ? reencodePng(data, max_pixels, sink)
                                          : reencodeJpeg(data, max_pixels, sink);
  // On failure `out` is cut back to its length before the call. Earlier content stays and no
  // partial encoding remains.
  if (!done) out.resize(before);
  return done;
}

core::Result<void> Sanitize(std::string_view data, std::string_view mime, std::uint64_t max_pixels,
                            std::size_t max_bytes, std::string& out) {
  auto header = ReadImageHeader(data);
  if (!header || MimeType(header->format) != mime || header->width == 0 || header->height == 0 ||
      header->width > max_pixels / header->height) {
    return ErrImageLimits;
  }
  return Reencode(data, header->format, max_pixels, max_bytes, out);
}

}  // namespace murlow::uploads
