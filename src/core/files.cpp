/*
 * POSIX file helpers that work relative to an open directory descriptor and report failures as
 * Error values built by OsError. ReplaceFile writes names.pending, flushes it and renames it over
 * the final name. ScanDirectory later removes ".pending" leftovers, and FlushDirectory is the
 * separate step that makes a rename durable. Each disk step in ReplaceFile and FlushDirectory can
 * be failed on purpose through the DiskFault hook, which returns an errno or 0.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace murlow::core {
namespace {

int inject(const DiskFault& fault, DiskStep step) {
  return fault ? fault(step) : 0;
}

// Runs `call` unless the fault hook fails `step`; the errno of whichever failed, or 0.
template <class F>
int step(const DiskFault& fault, DiskStep s, F call) {
  if (int e = inject(fault, s); e != 0) return e;
  // errno is read straight after the call, before anything else can change it.
  return call() != 0 ? errno : 0;
}

std::optional<Error> writeAll(int fd, std::string_view data, const std::string& name) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n =
        RetryInterrupted([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) return OsError("write", name, errno);
    // Without this check, a zero-byte write would loop forever.
    if (n == 0) return Errorf("write {}: short write", name);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    (void)Close();
    // Any close failure of the descriptor being replaced is dropped.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  (void)Close();
}

Result<void> FileHandle::Close() {
  if (fd_ < 0) return Ok();
  // Linux releases the descriptor even when close fails or is interrupted: never retried.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return OsError("close", "descriptor", errno);
  }
  return Ok();
}

Error OsError(std::string_view op, std::string_view name, int err) {
  std::string reason = std::strerror(err);
  // For example, this gives "open cfg: no such file or directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  if (name.empty()) return Errorf("{}: {}", op, reason);
  return Errorf("{} {}: {}", op, name, reason);
}

Error JoinErrors(const std::vector<Error>& errors) {
  // A single error passes through unchanged, so Is() still finds its sentinels. Several errors
  // become a new sentence joined by "; " with no cause, so Is() then finds none of them.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.Text();
  }
  return Error::New(std::move(text));
}

Result<void> MakePrivateDirectories(const std::string& path) {
  // Creates each prefix that ends at a '/', then the whole path. Starting at 1 means a leading '/'
  // never asks for "". For example, "a/b/c" makes "a", "a/b" and "a/b/c"; ones that already exist
  // are accepted and keep their mode.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return OsError("create directory", prefix, errno);
  }
  struct stat st {};
  // mkdir reports EEXIST for a non-directory too, hence this final check.
  if (::stat(path.c_str(), &st) != 0) return OsError("examine", path, errno);
  if (!S_ISDIR(st.st_mode)) return OsError("create directory", path, ENOTDIR);
  return Ok();
}

Result<FileHandle> OpenDirectory(const std::string& path) {
  const int fd =
      RetryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return OsError("open", path, errno);
  return FileHandle(fd);
}

Result<std::vector<DirEntry>> ListDirectory(int dir, std::size_t max) {
  // Opening "." through dir gives the listing its own descriptor and leaves dir untouched.
  // fdopendir takes ownership of it, so only the failure path closes it by hand.
  const int fd =
      RetryInterrupted([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return OsError("open", "directory listing", errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return OsError("list", "directory", err);
  }
  std::vector<DirEntry> entries;
  std::optional<Error> failure;
  while (entries.size() < max) {
    // errno is cleared so that a null from readdir can be read as either the end of the listing or
    // an error.
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      if (errno != 0) failure = OsError("list", "directory", errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    // When no type is given, fstatat decides without following links, so a symlink never counts as
    // regular.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    entries.push_back({std::move(name), regular});
  }
  if (::closedir(listing) != 0 && !failure) failure = OsError("close", "directory listing", errno);
  if (failure) return *failure;
  return entries;
}

Result<void> ScanDirectory(int dir, const DirectoryScan& scan) {
  // One more than allowed, so that an overfull directory is told from a full one.
  auto entries = ListDirectory(dir, scan.MaxEntries + 1);
  if (!entries) return Error::Wrap(scan.Inventory.Message(), entries.error());
  // For example, MaxEntries 100 lists up to 101 names; 101 means overfull, and the Inventory error
  // is returned as is.
  if (entries->size() > scan.MaxEntries) return scan.Inventory;
  constexpr std::string_view kPending = ".pending";
  for (const DirEntry& e : *entries) {
    const std::string_view name = e.name;
    // Only names whose stem PendingStem accepts are removed, and those never reach Visit. The
    // first Visit error stops the scan.
    if (e.regular && name.ends_with(kPending) &&
        scan.PendingStem(name.substr(0, name.size() - kPending.size()))) {
      // What an interrupted write left behind; the file it would have replaced still stands.
      if (auto r = RemoveFile(dir, e.name); !r) return r;
      continue;
    }
    if (auto r = scan.Visit(e); !r) return r;
  }
  return Ok();
}

Result<FileHandle> LockFile(int dir, const std::string& name) {
  const int fd = RetryInterrupted(
      [&] { return ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) return OsError("open", name, errno);
  FileHandle lock(fd);
  // Non-blocking, so a lock held elsewhere fails at once instead of waiting. The lock lasts as
  // long as the returned handle stays open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return OsError("lock", name, errno);
  return lock;
}

Result<FileStart> ReadStart(int dir, const std::string& name, std::size_t max) {
  // Non-blocking so that a file swapped for a pipe cannot hang the caller.
  const int fd = RetryInterrupted(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return OsError("open", name, errno);
  FileHandle file(fd);
  FileStart out;
  // The buffer starts at most at 64 KiB and doubles up to max. With max 200 KiB it grows from 64
  // to 128 to 200 KiB.
  out.head.resize(std::min<std::size_t>(max, 64 * 1024));
  std::size_t got = 0;
  while (got < max) {
    if (got == out.head.size()) out.head.resize(std::min(max, out.head.size() * 2));
    const auto n =
        RetryInterrupted([&] { return ::read(fd, out.head.data() + got, out.head.size() - got); });
    if (n < 0) return OsError("read", name, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.head.resize(got);
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  // size is filled only when both fstat and close succeeded. The bytes read are returned either
  // way.
  if (file.Close() && sized) out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

OpenedFile OpenAt(int dir, const std::string& name, std::uint64_t offset) {
  const int fd = RetryInterrupted(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return {FileHandle(), OpenFailure::kOpen, errno};
  FileHandle file(fd);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    // The destructor of file closes the descriptor opened above.
    return {FileHandle(), OpenFailure::kSeek, errno};
  }
  return {std::move(file), OpenFailure::kNone, 0};
}

Result<void> RemoveFile(int dir, const std::string& name) {
  // A file that is already gone counts as removed.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return OsError("remove", name, errno);
  }
  return Ok();
}

Result<void> ReplaceFile(int dir, const Replacement& names, std::string_view data,
                         const DiskFault& fault) {
  const std::string& pending = names.pending;
  int fd = -1;
  const int created = step(fault, DiskStep::kCreatePending, [&] {
    fd = RetryInterrupted([&] {
      // O_EXCL makes a leftover pending file a failure instead of something to overwrite.
      return ::openat(dir, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    });
    return fd < 0 ? -1 : 0;
  });
  if (created != 0) return OsError("create", pending, created);
  FileHandle file(fd);

  std::vector<Error> errors;
  if (int e = inject(fault, DiskStep::kWrite); e != 0) {
    errors.push_back(OsError("write", pending, e));
  } else if (auto failed = writeAll(fd, data, pending)) {
    errors.push_back(*failed);
  }
  if (errors.empty()) {
    // fsync runs only after a complete write, so the data reaches disk before the rename can show
    // it under the final name.
    if (int e = step(fault, DiskStep::kFlush, [&] { return ::fsync(fd); }); e != 0) {
      errors.push_back(OsError("flush", pending, e));
    }
  }
  auto closed = file.Close();
  // An injected close failure takes the place of the real close result.
  if (int e = inject(fault, DiskStep::kClose); e != 0) {
    errors.push_back(OsError("close", pending, e));
  } else if (!closed) {
    errors.push_back(closed.error());
  }
  if (!errors.empty()) {
    // The pending file is removed on any failure, so the final name keeps its previous contents.
    if (auto r = RemoveFile(dir, pending); !r) errors.push_back(r.error());
    if (names.incomplete.empty()) return JoinErrors(errors);
    return Error::Wrap(names.incomplete, JoinErrors(errors));
  }

  // renameat replaces the final name in one step. The change survives a crash only after
  // FlushDirectory on dir.
  const int renamed = step(fault, DiskStep::kRename, [&] {
    return ::renameat(dir, pending.c_str(), dir, names.final.c_str());
  });
  if (renamed != 0) {
    errors.push_back(OsError("rename", pending, renamed));
    if (auto r = RemoveFile(dir, pending); !r) errors.push_back(r.error());
    return JoinErrors(errors);
  }
  return Ok();
}

Result<void> FlushDirectory(int dir, const DiskFault& fault) {
  int fd = -1;
  const int opened = step(fault, DiskStep::kOpenDirectory, [&] {
    fd = RetryInterrupted([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    return fd < 0 ? -1 : 0;
  });
  if (opened != 0) return OsError("open", "directory", opened);
  FileHandle handle(fd);
  std::vector<Error> errors;
  if (int e = step(fault, DiskStep::kFlushDirectory, [&] { return ::fsync(fd); }); e != 0) {
    errors.push_back(OsError("flush", "directory", e));
  }
  // The handle is closed whether or not fsync failed, and both failures are reported together.
  auto closed = handle.Close();
  if (int e = inject(fault, DiskStep::kCloseDirectory); e != 0) {
    errors.push_back(OsError("close", "directory", e));
  } else if (!closed) {
    errors.push_back(closed.error());
  }
  if (!errors.empty()) return JoinErrors(errors);
  return Ok();
}

}  // namespace murlow::core
