/*
 * Wraps POSIX *at calls that act on files of one open directory, reporting each failure as a core
 * error naming the step and file. A durable replace takes two calls in order. replaceFile creates,
 * writes, flushes and closes a pending file, then renames it over the final name. flushDirectory
 * then flushes the directory so that the rename itself persists. Each step first asks the optional
 * fault hook, which can make that step fail with a chosen errno instead of running. Failures of
 * one call are gathered and joined into a single error.
 */
#include "devicesync/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace murlow::devicesync {
namespace {

// Wraps failures that happen before the rename, when the final file still holds its old content.
const core::Error errIncomplete{"sync write incomplete"};
// Used once the rename has been made but could not be flushed, when the new content may or may not
// survive a crash.
const std::string kUncertain = "sync outcome uncertain; fetch current revision";

// Without a hook, every step runs.
int inject(const DiskFault& fault, DiskStep step) {
  return fault ? fault(step) : 0;
}

}  // namespace

core::Result<core::FileHandle> lockDirectory(int dir) {
  // O_NOFOLLOW makes opening fail if ".lock" is a symbolic link.
  const int fd = ::openat(dir, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::OsError("open", ".lock", errno);
  // The handle owns the descriptor, so a failed lock closes it again. The advisory lock lasts as
  // long as the returned handle keeps the file open.
  core::FileHandle lock(fd);
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return core::OsError("lock", ".lock", errno);
  return lock;
}

core::Result<std::string> readFile(int dir, const std::string& name, std::size_t max) {
  // Non-blocking so that a file swapped for a pipe cannot hang the opening.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::OsError("open", name, errno);
  core::FileHandle file(fd);
  std::string data;
  // The buffer starts at min(max, 64 KiB) and doubles up to max. With max 200,000, it grows 65,536
  // → 131,072 → 200,000. A longer file yields its first max bytes, and a max of 0 yields an empty
  // string.
  data.resize(std::min<std::size_t>(max, 64 * 1024));
  std::size_t size = 0;
  while (size < max) {
    if (size == data.size()) data.resize(std::min(max, data.size() * 2));
    const ssize_t n = ::read(fd, data.data() + size, data.size() - size);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return core::OsError("read", name, errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  data.resize(size);
  // The close result is checked, so a failure to close is reported rather than dropped.
  if (auto r = file.Close(); !r) return r.error();
  return data;
}

core::Result<void> removeFile(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return core::OsError("remove", name, errno);
  return core::Ok();
}

core::Result<void> replaceFile(int dir, const std::string& stem, std::string_view data,
                               const DiskFault& fault) {
  const std::string pending = stem + ".pending";
  const std::string final = stem + ".json";
  int err = inject(fault, DiskStep::kCreatePending);
  int fd = -1;
  if (err == 0) {
    // O_EXCL makes creation fail if a pending file already exists, instead of writing into it.
    fd = ::openat(dir, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) err = errno;
  }
  if (err != 0) return core::OsError("create", pending, err);

  std::vector<core::Error> errors;
  // A fault at the write step skips the writing, but the flush and close below still run, so the
  // descriptor is closed on every path.
  if (int e = inject(fault, DiskStep::kWrite); e != 0) {
    errors.push_back(core::OsError("write", pending, e));
  } else {
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        errors.push_back(core::OsError("write", pending, errno));
        break;
      }
      // A write that makes no progress is treated as an error, so the loop cannot spin.
      if (n == 0) {
        errors.push_back(core::Errorf("write {}: short write", pending));
        break;
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // When the hook gives an errno, fsync is skipped by the short-circuit, and that errno is
  // reported instead of the errno global.
  if (int e = inject(fault, DiskStep::kFlush); e != 0 || ::fsync(fd) != 0) {
    errors.push_back(core::OsError("flush", pending, e != 0 ? e : errno));
  }
  // close runs exactly once and before the close fault is consulted, so an injected close failure
  // still releases the descriptor.
  const int closed = ::close(fd);
  if (int e = inject(fault, DiskStep::kClose); e != 0 || closed != 0) {
    errors.push_back(core::OsError("close", pending, e != 0 ? e : errno));
  }
  // Any failure so far removes the pending file and returns before the rename, so the final file
  // is never touched.
  if (!errors.empty()) {
    if (auto r = removeFile(dir, pending); !r) errors.push_back(r.error());
    return core::Error::Wrap(errIncomplete.Message(), core::JoinErrors(errors));
  }

  err = inject(fault, DiskStep::kRename);
  // renameat within the same directory replaces the final file in one step, so readers see either
  // the old file or the new one.
  if (err == 0 && ::renameat(dir, pending.c_str(), dir, final.c_str()) != 0) err = errno;
  if (err != 0) {
    errors.push_back(core::OsError("rename", pending, err));
    if (auto r = removeFile(dir, pending); !r) errors.push_back(r.error());
    // Rename failures are joined without errIncomplete.
    return core::JoinErrors(errors);
  }
  return core::Ok();
}

// Flushing the directory makes its entries durable, including the name the last rename wrote.
core::Result<void> flushDirectory(int dir, const DiskFault& fault) {
  int err = inject(fault, DiskStep::kOpenDirectory);
  int fd = -1;
  if (err == 0) {
    fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) err = errno;
  }
  // Even an open failure is reported as uncertain, because the rename this call follows has
  // already happened.
  if (err != 0) return core::Error::Wrap(kUncertain, core::OsError("open", "sync directory", err));
  std::vector<core::Error> errors;
  if (int e = inject(fault, DiskStep::kFlushDirectory); e != 0 || ::fsync(fd) != 0) {
    errors.push_back(core::OsError("flush", "sync directory", e != 0 ? e : errno));
  }
  const int closed = ::close(fd);
  if (int e = inject(fault, DiskStep::kCloseDirectory); e != 0 || closed != 0) {
    errors.push_back(core::OsError("close", "sync directory", e != 0 ? e : errno));
  }
  if (!errors.empty()) return core::Error::Wrap(kUncertain, core::JoinErrors(errors));
  return core::Ok();
}

}  // namespace murlow::devicesync
