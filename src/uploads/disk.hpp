// The file-system calls of the upload store, all through a handle on its one directory: names
// are plain file names, never paths, and nothing follows a symbolic link, so no call reaches
// outside the directory. Every call blocks: the store makes them on the worker pool, or at
// start-up before the event loop serves anything. Package-internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace murlow::uploads {

// The first `max` bytes of a file (fewer when it is shorter) and its whole size, which is
// absent when it could not be read or the file not closed.
struct fileStart {
  std::string head;
  std::optional<std::uint64_t> size;
};
core::Result<fileStart> readStart(int dir, const std::string& name, std::size_t max);

// Removes a file; one that is already gone is fine.
core::Result<void> removeFile(int dir, const std::string& name);

// Writes `data` to `name`.pending (created exclusively, 0600) in one write, flushes it to
// stable storage and renames it to `name`. The pending file never outlives a failure.
core::Result<void> writeFile(int dir, const std::string& name, std::string_view data);

// Opens a file for reading, positioned at `offset`; on failure, which step failed and why.
enum class openFailure { kNone, kOpen, kSeek };
struct openedFile {
  core::FileHandle file;
  openFailure failure = openFailure::kNone;
  int err = 0;
};
openedFile openAt(int dir, const std::string& name, std::uint64_t offset);

}  // namespace murlow::uploads
