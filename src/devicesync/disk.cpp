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

const core::Error errIncomplete{"sync write incomplete"};
const std::string kUncertain = "sync outcome uncertain; fetch current revision";

int inject(const DiskFault& fault, DiskStep step) {
  return fault ? fault(step) : 0;
}

}  // namespace

fileHandle& fileHandle::operator=(fileHandle&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

fileHandle::~fileHandle() {
  (void)Close();
}

core::Result<void> fileHandle::Close() {
  if (fd_ < 0) return core::Ok();
  // Linux releases the descriptor even when close reports an error: never retry.
  if (::close(std::exchange(fd_, -1)) != 0) return osError("close", "descriptor", errno);
  return core::Ok();
}

core::Error osError(std::string_view op, std::string_view name, int err) {
  return core::Errorf("{} {}: {}", op, name, std::generic_category().message(err));
}

core::Error joinErrors(const std::vector<core::Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const core::Error& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.Text();
  }
  return core::Error::New(std::move(text));
}

core::Result<void> makeDirectories(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return osError("create directory", prefix, errno);
    }
    if (end == std::string::npos) return core::Ok();
  }
}

core::Result<fileHandle> openDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  return fileHandle(fd);
}

core::Result<std::vector<dirEntry>> listDirectory(int dir, std::size_t max) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", "directory listing", errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return osError("list", "directory", err);
  }
  std::vector<dirEntry> entries;
  std::optional<core::Error> failure;
  while (entries.size() < max) {
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      if (errno != 0) failure = osError("list", "directory", errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    entries.push_back(dirEntry{std::string(name), regular});
  }
  if (::closedir(listing) != 0 && !failure) failure = osError("close", "directory listing", errno);
  if (failure) return *failure;
  return entries;
}

core::Result<fileHandle> lockDirectory(int dir) {
  const int fd = ::openat(dir, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError("open", ".lock", errno);
  fileHandle lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return osError("lock", ".lock", errno);
  return lock;
}

core::Result<std::string> readFile(int dir, const std::string& name, std::size_t max) {
  // Non-blocking so that a file swapped for a pipe cannot hang the opening.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return osError("open", name, errno);
  fileHandle file(fd);
  std::string data;
  data.resize(std::min<std::size_t>(max, 64 * 1024));
  std::size_t size = 0;
  while (size < max) {
    if (size == data.size()) data.resize(std::min(max, data.size() * 2));
    const ssize_t n = ::read(fd, data.data() + size, data.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", name, errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  data.resize(size);
  if (auto r = file.Close(); !r) return r.error();
  return data;
}

core::Result<void> removeFile(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return osError("remove", name, errno);
  return core::Ok();
}

core::Result<void> replaceFile(int dir, const std::string& stem, std::string_view data,
                               const DiskFault& fault) {
  const std::string pending = stem + ".pending";
  const std::string final = stem + ".json";
  int err = inject(fault, DiskStep::kCreatePending);
  int fd = -1;
  if (err == 0) {
    fd = ::openat(dir, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) err = errno;
  }
  if (err != 0) return osError("create", pending, err);

  std::vector<core::Error> errors;
  if (int e = inject(fault, DiskStep::kWrite); e != 0) {
    errors.push_back(osError("write", pending, e));
  } else {
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        errors.push_back(osError("write", pending, errno));
        break;
      }
      if (n == 0) {
        errors.push_back(core::Errorf("write {}: short write", pending));
        break;
      }
      written += static_cast<std::size_t>(n);
    }
  }
  if (int e = inject(fault, DiskStep::kFlush); e != 0 || ::fsync(fd) != 0) {
    errors.push_back(osError("flush", pending, e != 0 ? e : errno));
  }
  const int closed = ::close(fd);
  if (int e = inject(fault, DiskStep::kClose); e != 0 || closed != 0) {
    errors.push_back(osError("close", pending, e != 0 ? e : errno));
  }
  if (!errors.empty()) {
    if (auto r = removeFile(dir, pending); !r) errors.push_back(r.error());
    return core::Error::Wrap(errIncomplete.Message(), joinErrors(errors));
  }

  err = inject(fault, DiskStep::kRename);
  if (err == 0 && ::renameat(dir, pending.c_str(), dir, final.c_str()) != 0) err = errno;
  if (err != 0) {
    errors.push_back(osError("rename", pending, err));
    if (auto r = removeFile(dir, pending); !r) errors.push_back(r.error());
    return joinErrors(errors);
  }
  return core::Ok();
}

core::Result<void> flushDirectory(int dir, const DiskFault& fault) {
  int err = inject(fault, DiskStep::kOpenDirectory);
  int fd = -1;
  if (err == 0) {
    fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) err = errno;
  }
  if (err != 0) return core::Error::Wrap(kUncertain, osError("open", "sync directory", err));
  std::vector<core::Error> errors;
  if (int e = inject(fault, DiskStep::kFlushDirectory); e != 0 || ::fsync(fd) != 0) {
    errors.push_back(osError("flush", "sync directory", e != 0 ? e : errno));
  }
  const int closed = ::close(fd);
  if (int e = inject(fault, DiskStep::kCloseDirectory); e != 0 || closed != 0) {
    errors.push_back(osError("close", "sync directory", e != 0 ? e : errno));
  }
  if (!errors.empty()) return core::Error::Wrap(kUncertain, joinErrors(errors));
  return core::Ok();
}

}  // namespace murlow::devicesync
