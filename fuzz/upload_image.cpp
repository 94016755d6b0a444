// Uploaded images are any bytes a browser sends: the header read, decoding and re-encoding must
// refuse or re-encode each without crashing, leaking or allocating beyond its pixels, and what
// they write must itself be accepted again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uploads/image.hpp"

namespace {

// Small limits keep each run fast; the codecs treat every limit alike.
constexpr std::uint64_t kMaxPixels = 1 << 20;
constexpr std::size_t kMaxBytes = 1 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto header = murlow::uploads::ReadImageHeader(input);
  if (!header) return 0;
  std::string_view mime = murlow::uploads::MimeType(header->format);
  std::string out;
  if (!murlow::uploads::Sanitize(input, mime, kMaxPixels, kMaxBytes, out)) {
    check(out.empty());
    return 0;
  }
  check(out.size() <= kMaxBytes);
  auto again = murlow::uploads::ReadImageHeader(out);
  check(again && again->format == header->format && again->width == header->width &&
        again->height == header->height);
  // A JPEG written again may grow a little: room for that, not for a refusal.
  std::string twice;
  check(bool(murlow::uploads::Sanitize(out, mime, kMaxPixels, 2 * kMaxBytes, twice)));
  return 0;
}
