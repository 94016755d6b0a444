// Blocking file-system calls the stores on disk share: a descriptor closed once, private
// directories, listings that do not follow links, and errors that name the step and file.
// Every call blocks: run them on the worker pool, or at start-up before the loop serves.
#pragma once

#include <cstddef>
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

}  // namespace murlow::core
