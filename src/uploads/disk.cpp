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
namespace {

// Retries a call interrupted by a signal.
template <class F>
auto retry(F call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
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
  // A close interrupted by a signal has released the descriptor anyway: never retried.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return osError("close", "", errno);
  return core::Ok();
}

core::Error osError(std::string_view op, std::string_view name, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  if (name.empty()) return core::Errorf("{}: {}", op, reason);
  return core::Errorf("{} {}: {}", op, name, reason);
}

core::Error joinErrors(const std::vector<core::Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  return core::Error::New(std::move(text));
}

core::Result<void> makeDirectories(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return osError("mkdir", prefix, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", path, ENOTDIR);
  return core::Ok();
}

core::Result<fileHandle> openDirectory(const std::string& path) {
  int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return osError("open", path, errno);
  return fileHandle(fd);
}

core::Result<std::vector<dirEntry>> listDirectory(int dir, std::size_t max) {
  // The listing reads through its own descriptor, so the handle's position is left alone.
  int fd = retry([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return osError("open", ".", errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    int err = errno;
    ::close(fd);
    return osError("fdopendir", ".", err);
  }
  std::vector<dirEntry> entries;
  std::optional<core::Error> failure;
  while (entries.size() < max) {
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      if (errno != 0) failure = osError("readdir", ".", errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    entries.push_back({std::move(name), regular});
  }
  if (::closedir(listing) != 0 && !failure) failure = osError("closedir", ".", errno);
  if (failure) return *failure;
  return entries;
}

core::Result<fileStart> readStart(int dir, const std::string& name, std::size_t max) {
  int fd = retry([&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return osError("open", name, errno);
  fileHandle file(fd);
  fileStart out{std::string(max, '\0'), std::nullopt};
  std::size_t got = 0;
  while (got < max) {
    auto n = retry([&] { return ::pread(fd, out.head.data() + got, max - got, got); });
    if (n < 0) return osError("read", name, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.head.resize(got);
  struct stat st {};
  bool sized = ::fstat(fd, &st) == 0;
  if (file.Close() && sized) out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

core::Result<void> removeFile(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return osError("remove", name, errno);
  }
  return core::Ok();
}

core::Result<void> writeFile(int dir, const std::string& name, std::string_view data) {
  std::string pending = name + ".pending";
  int fd = retry([&] {
    return ::openat(dir, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0600);
  });
  if (fd < 0) return osError("open", pending, errno);
  fileHandle file(fd);
  std::vector<core::Error> errors;
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = retry([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n <= 0) {
      errors.push_back(osError("write", pending, n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (errors.empty() && ::fsync(fd) != 0) errors.push_back(osError("sync", pending, errno));
  if (auto closed = file.Close(); !closed) errors.push_back(closed.error());
  if (errors.empty() && ::renameat(dir, pending.c_str(), dir, name.c_str()) != 0) {
    errors.push_back(osError("rename", pending, errno));
  }
  if (errors.empty()) return core::Ok();
  if (auto removed = removeFile(dir, pending); !removed) errors.push_back(removed.error());
  return joinErrors(errors);
}

openedFile openAt(int dir, const std::string& name, std::uint64_t offset) {
  int fd = retry([&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return {fileHandle(), openFailure::kOpen, errno};
  fileHandle file(fd);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return {fileHandle(), openFailure::kSeek, errno};
  }
  return {std::move(file), openFailure::kNone, 0};
}

}  // namespace murlow::uploads
