/*
 * Blocking file calls relative to one directory descriptor. Each open passes O_NOFOLLOW and
 * O_CLOEXEC, and each open, read and write is retried on interruption. writeFile stages data in a
 * ".pending" file and relies on removeFile to clear that file when any step fails.
 */
#include "uploads/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace murlow::uploads {

core::Result<fileStart> readStart(int dir, const std::string& name, std::size_t max) {
  int fd = core::RetryInterrupted(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return core::OsError("open", name, errno);
  core::FileHandle file(fd);
  // The buffer is sized to `max` up front and shrunk to the bytes actually read.
  fileStart out{std::string(max, '\0'), std::nullopt};
  std::size_t got = 0;
  // pread can return fewer bytes than asked, so reading continues at the next offset until `max`
  // bytes or end of file.
  while (got < max) {
    auto n =
        core::RetryInterrupted([&] { return ::pread(fd, out.head.data() + got, max - got, got); });
    if (n < 0) return core::OsError("read", name, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.head.resize(got);
  struct stat st {};
  bool sized = ::fstat(fd, &st) == 0;
  // The head is returned even when fstat or close fails, but then without a size. For example, a
  // 10-byte file with max 4 gives a 4-byte head and size 10.
  if (file.Close() && sized) out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

core::Result<void> removeFile(int dir, const std::string& name) {
  // A missing file counts as removed.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return core::OsError("remove", name, errno);
  }
  return core::Ok();
}

core::Result<void> writeFile(int dir, const std::string& name, std::string_view data) {
  std::string pending = name + ".pending";
  int fd = core::RetryInterrupted([&] {
    // O_EXCL makes the open fail with EEXIST when name.pending already exists.
    return ::openat(dir, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0600);
  });
  if (fd < 0) return core::OsError("open", pending, errno);
  core::FileHandle file(fd);
  std::vector<core::Error> errors;
  std::size_t done = 0;
  while (done < data.size()) {
    auto n =
        core::RetryInterrupted([&] { return ::write(fd, data.data() + done, data.size() - done); });
    // A write that returns zero sets no errno, so it is reported as EIO.
    if (n <= 0) {
      errors.push_back(core::OsError("write", pending, n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The sync is skipped after a write error, but close is attempted either way.
  if (errors.empty() && ::fsync(fd) != 0) errors.push_back(core::OsError("sync", pending, errno));
  if (auto closed = file.Close(); !closed) errors.push_back(closed.error());
  // renameat replaces an existing `name` in one step, so readers see either the old content or the
  // whole new file.
  if (errors.empty() && ::renameat(dir, pending.c_str(), dir, name.c_str()) != 0) {
    errors.push_back(core::OsError("rename", pending, errno));
  }
  if (errors.empty()) return core::Ok();
  if (auto removed = removeFile(dir, pending); !removed) errors.push_back(removed.error());
  return core::JoinErrors(errors);
}

openedFile openAt(int dir, const std::string& name, std::uint64_t offset) {
  int fd = core::RetryInterrupted(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return {core::FileHandle(), openFailure::kOpen, errno};
  core::FileHandle file(fd);
  // On a seek failure an empty handle is returned, and the opened descriptor goes with `file`.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return {core::FileHandle(), openFailure::kSeek, errno};
  }
  return {std::move(file), openFailure::kNone, 0};
}

}  // namespace murlow::uploads
