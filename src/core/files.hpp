// Durable files of the stores on disk. Every call goes through a handle on the store's one
// directory and takes plain file names, never paths, and none follows a symbolic link, so
// nothing outside the directory can be reached. A file is replaced through an exclusive
// pending file that is written, flushed and renamed over it, and a failure never leaves the
// pending file behind. A fault hook lets tests fail any disk step of a write.
// Every call blocks: run them on the worker pool, or at start-up before the loop serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace murlow::core {

// An open descriptor, closed once.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the failure; harmless when already closed.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// "op name: reason", the reason in lower case as the other messages are.
Error OsError(std::string_view op, std::string_view name, int err);
// The errors as one, separated by "; "; a single error is returned as it is.
Error JoinErrors(const std::vector<Error>& errors);

// Retries a call interrupted by a signal.
template <class F>
auto RetryInterrupted(F call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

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
// Answers the errno a step fails with instead of running, or 0 to let it run. Called on the
// thread that makes the call.
using DiskFault = std::function<int(DiskStep)>;

// Creates `path` and its missing parents with permission 0700; fails when it is not a
// directory.
Result<void> MakePrivateDirectories(const std::string& path);
Result<FileHandle> OpenDirectory(const std::string& path);

struct DirEntry {
  std::string name;
  bool regular;  // as the listing says: a link to a file is not a regular file
};
// At most `max` entries besides "." and "..", read through a descriptor of its own so the
// handle's position is left alone.
Result<std::vector<DirEntry>> ListDirectory(int dir, std::size_t max);

// The start-up check of a store's directory: the listing is bounded, the remnants of writes
// that were interrupted are removed, and every other entry is handed to Visit, in listing
// order, until one fails.
struct DirectoryScan {
  std::size_t MaxEntries;
  Error Inventory;  // a listing that fails (wrapping why) or holds more than MaxEntries
  // A regular file named `stem` + ".pending" with a stem accepted here is a remnant.
  std::function<bool(std::string_view stem)> PendingStem;
  std::function<Result<void>(const DirEntry&)> Visit;
};
Result<void> ScanDirectory(int dir, const DirectoryScan& scan);

// Opens `name` (created 0600) and takes an exclusive advisory lock on it without waiting.
Result<FileHandle> LockFile(int dir, const std::string& name);

// The first `max` bytes of a file (fewer when it is shorter) and its whole size, which is
// absent when it could not be read or the file not closed.
struct FileStart {
  std::string head;
  std::optional<std::uint64_t> size;
};
Result<FileStart> ReadStart(int dir, const std::string& name, std::size_t max);

// Opens a file for reading, positioned at `offset`; on failure, which step failed and why.
enum class OpenFailure { kNone, kOpen, kSeek };
struct OpenedFile {
  FileHandle file;
  OpenFailure failure = OpenFailure::kNone;
  int err = 0;
};
OpenedFile OpenAt(int dir, const std::string& name, std::uint64_t offset);

// Removes a file; one that is already gone is fine.
Result<void> RemoveFile(int dir, const std::string& name);

struct Replacement {
  std::string pending;  // created exclusively, 0600
  std::string final;
  // When set, a failed write, flush or close is returned wrapped in this sentence.
  std::string incomplete{};
};
// Writes `data` to the pending file, flushes and closes it, then renames it over the final
// name. Failures are joined; the pending file never outlives one.
Result<void> ReplaceFile(int dir, const Replacement& names, std::string_view data,
                         const DiskFault& fault);
// Makes the last rename in the directory durable.
Result<void> FlushDirectory(int dir, const DiskFault& fault);

}  // namespace murlow::core
