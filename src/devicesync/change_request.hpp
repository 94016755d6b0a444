// The body of a sync change (PUT and DELETE): its request ID and the raw document, decoded
// strictly without building the document, which its own gate judges. Package-internal.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace murlow::devicesync {

struct changeRequest {
  std::string requestID;
  bool hasDocument = false;
  std::string_view document;  // points into the decoded body
};

// A document nested past anything the document gate could judge: the envelope stops there,
// so members after it are not read. `out` keeps what came before (the request ID when it led).
inline const core::Error errDeepDocument{"sync document nested too deeply"};

// One JSON object with at most "requestID" (a string or null) and "document" (any value);
// anything else, or anything after it, fails.
core::Result<void> decodeChange(std::string_view body, changeRequest& out);

}  // namespace murlow::devicesync
