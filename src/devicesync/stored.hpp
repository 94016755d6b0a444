// One account's record file and the store's bounds. Package-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "devicesync/document.hpp"

namespace murlow::devicesync {

struct stored {
  std::string revision;
  std::int64_t updated = 0;
  std::shared_ptr<const Document> document;  // null after a delete
  std::string account;
  std::string request;
  std::string parent;
  std::string digest;
  std::shared_ptr<const std::string> canonical;  // not in the file: the document's bytes
};

inline constexpr std::size_t kMaxRecords = 1024;
inline constexpr std::size_t kMaxTotalBytes = 67'108'864;
inline constexpr std::size_t kMaxFileBytes = kMaxDocumentBytes + 4096;

// Strict decoding of a record file (the document is decoded, not yet checked).
core::Result<void> decode(std::string_view data, stored& target);
// The record file's compact JSON, with `document` (canonical bytes or "null") as its document.
std::string encodeRecord(const stored& row, std::string_view document);

}  // namespace murlow::devicesync
