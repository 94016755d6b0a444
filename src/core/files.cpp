#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace murlow::core {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    (void)Close();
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
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  if (name.empty()) return Errorf("{}: {}", op, reason);
  return Errorf("{} {}: {}", op, name, reason);
}

Error JoinErrors(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.Text();
  }
  return Error::New(std::move(text));
}

Result<void> MakePrivateDirectories(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return OsError("create directory", prefix, errno);
  }
  struct stat st {};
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
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      if (errno != 0) failure = OsError("list", "directory", errno);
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
  if (::closedir(listing) != 0 && !failure) failure = OsError("close", "directory listing", errno);
  if (failure) return *failure;
  return entries;
}

}  // namespace murlow::core
