// The file-system calls of the sync store, all through a handle on its one directory: names
// are plain file names, never paths, and no call follows a symbolic link, so nothing outside
// the directory can be reached. Every call blocks; the store runs them on the worker pool
// (or before the event loop serves anything, at start-up). Package-internal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace murlow::devicesync {

// The disk steps of a write, named so that tests can make one of them fail.
enum class DiskStep {
  kCreatePending,
  kWrite,
  kFlush,
  kClose,
  kRename,
  kOpenDirectory,
  kFlushDirectory,
  kCloseDirectory,
};

// Answers the errno a step fails with instead of running, or 0 to let it run. Called on a
// worker thread while the store's lock is held.
using DiskFault = std::function<int(DiskStep)>;

// Opens ".lock" (created 0600) and takes an exclusive advisory lock without waiting.
core::Result<core::FileHandle> lockDirectory(int dir);

// At most `max` bytes of a regular file.
core::Result<std::string> readFile(int dir, const std::string& name, std::size_t max);
core::Result<void> removeFile(int dir, const std::string& name);

// Writes `data` to `stem`.pending (created exclusively, 0600), flushes it and renames it over
// `stem`.json. The pending file never outlives a failure.
core::Result<void> replaceFile(int dir, const std::string& stem, std::string_view data,
                               const DiskFault& fault);
// Makes the last rename durable.
core::Result<void> flushDirectory(int dir, const DiskFault& fault);

}  // namespace murlow::devicesync
