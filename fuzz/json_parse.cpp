// Strict JSON reading of outside bodies: never a crash, and an accepted text survives a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  murlow::core::JsonLimits limits{.max_bytes = 1 << 20, .max_depth = 64};
  auto parsed = murlow::core::ParseJson(text, limits);
  if (!parsed) return 0;
  std::string again = murlow::core::JsonText(*parsed);
  auto reparsed = murlow::core::ParseJson(again, limits);
  if (!reparsed || murlow::core::JsonText(*reparsed) != again) std::abort();
  return 0;
}
