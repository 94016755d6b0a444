#include "net/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "net/headers.hpp"
#include "net/respond.hpp"

namespace murlow::net {

namespace {

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Opened {
  Fd fd;
  int err = 0;  // errno when fd is empty
};

// O_NONBLOCK: opening a FIFO must not wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

Opened openBelow(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? Opened{Fd(), errno} : Opened{Fd(fd), 0};
}

struct FileServerState {
  std::string root;
  FileServerOptions options;
};

// Refuses request paths that could name something outside the root in any spelling.
bool unsafePath(const Request& r) {
  const std::string& escaped = r.EscapedPath();
  for (std::size_t i = escaped.find('%'); i != std::string::npos; i = escaped.find('%', i + 1)) {
    std::string_view escape = std::string_view(escaped).substr(i, 3);
    if (EqualFold(escape, "%2f") || EqualFold(escape, "%5c")) return true;
  }
  const std::string& path = r.Path();
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return true;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return false;
}

void openError(ResponseWriter& w, int err) {
  if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    Error(w, "404 page not found", 404);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// A redirect relative to the request's own path (keeps working behind a path prefix).
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

Task<void> serveFile(std::shared_ptr<const FileServerState> state, ResponseWriter& w, Request& r) {
  const FileServerState& s = *state;
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    Error(w, "405 method not allowed", 405);
    co_return;
  }
  if (unsafePath(r)) {
    Error(w, "invalid URL path", 400);
    co_return;
  }
  const std::string& path = r.Path();
  if (path.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    co_return;
  }

  int fd = ::open(s.root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  Opened current{Fd(fd), fd < 0 ? errno : 0};
  std::string name;  // the last component, for the content type
  std::string_view rest = path;
  while (current.fd && !rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    current = openBelow(current.fd.get(), part.c_str());
    name = part;
  }
  if (!current.fd) {
    openError(w, current.err);
    co_return;
  }
  struct stat st {};
  if (::fstat(current.fd.get(), &st) != 0) {
    openError(w, errno);
    co_return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!path.ends_with('/')) {
      localRedirect(w, r, (name.empty() ? std::string(".") : name) + "/");
      co_return;
    }
    current = openBelow(current.fd.get(), "index.html");
    name = "index.html";
    if (!current.fd || ::fstat(current.fd.get(), &st) != 0) {
      openError(w, current.fd ? errno : current.err);
      co_return;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    Error(w, "404 page not found", 404);
    co_return;
  }
  Content content;
  content.fd = current.fd.get();
  content.size = static_cast<std::uint64_t>(st.st_size);
  content.content_type = std::string(ContentTypeByName(name));
  content.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  (void)co_await ServeContent(w, r, content, s.options.workers);
}

}  // namespace

Handler FileServer(std::string root, FileServerOptions options) {
  auto state = std::make_shared<FileServerState>(FileServerState{std::move(root), options});
  return [state](ResponseWriter& w, Request& r) { return serveFile(state, w, r); };
}

std::string_view ContentTypeByName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : kTypes) {
      if (EqualFold(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace murlow::net
