// The body of a sync change (PUT and DELETE /api/sync): never a crash, and an accepted
// request's document is a view of the body holding exactly one JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_reader.hpp"
#include "devicesync/change_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  murlow::devicesync::changeRequest change;
  if (!murlow::devicesync::decodeChange(body, change) || !change.hasDocument) return 0;
  const std::string_view document = change.document;
  if (document.data() < body.data() ||
      document.data() + document.size() > body.data() + body.size()) {
    std::abort();
  }
  murlow::core::JsonVisitor any;
  const murlow::core::JsonLimits limits{.max_bytes = document.size(),
                                        .max_depth = murlow::core::kMaxJsonDepth};
  if (!murlow::core::VisitJson(document, limits, any)) std::abort();
  return 0;
}
