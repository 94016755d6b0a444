// Strict JSON reading of outside bodies: never a crash, and an accepted text survives a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace {

// As deep as the reader ever goes: the deepest recursion is where a crash would be.
murlow::core::JsonLimits all(std::string_view text) {
  return {.max_bytes = text.size(), .max_depth = murlow::core::kMaxJsonDepth};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = murlow::core::ParseJson(text, all(text));
  if (!parsed) return 0;
  std::string again = murlow::core::JsonText(*parsed);
  auto reparsed = murlow::core::ParseJson(again, all(again));
  if (!reparsed || murlow::core::JsonText(*reparsed) != again) std::abort();
  return 0;
}
