#include "net/static_files.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "net/compression.hpp"
#include "net/headers.hpp"
#include "net/http_date.hpp"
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

// Files above this are streamed from disk per request, as they are.
constexpr std::uint64_t kMaxCachedFile = 4 * 1024 * 1024;
// All files held, in every coding.
constexpr std::uint64_t kCacheBytes = 64 * 1024 * 1024;
// How long a served file is trusted before it is looked at again on disk.
constexpr auto kRecheck = std::chrono::seconds(1);
// Compressed once per change, so the strongest settings: both take well under a second for
// the whole front end.
constexpr int kStaticGzipLevel = 9;
constexpr int kStaticBrotliQuality = 11;
constexpr int kStaticBrotliWindowBits = 22;

// Which file a cached entry was read from, and in which state.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const fileIdentity&) const = default;
};

fileIdentity identityOf(const struct stat& st) {
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// One coding of a cached file.
struct representation {
  std::string bytes;
  ContentInfo info;
};

// A file in memory with its codings; immutable once built.
struct cachedFile {
  fileIdentity identity;
  representation identity_form;
  std::optional<representation> gzip, brotli;
  bool vary = false;  // more than one coding
  std::uint64_t bytes = 0;
};

struct cacheSlot {
  std::shared_ptr<const cachedFile> file;
  core::Clock::TimePoint checked;
};

struct FileServerState {
  std::string root;
  FileServerOptions options;
  std::unique_ptr<core::Workers> own_workers;
  std::unordered_map<std::string, cacheSlot> cache;
  std::unordered_set<std::string> loading;
  std::uint64_t cached_bytes = 0;

  core::Workers& workers() { return options.workers ? *options.workers : *own_workers; }
};

bool compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") ||
         type.starts_with("image/svg+xml") || type.starts_with("application/wasm") ||
         type.starts_with("image/x-icon");
}

// A coding is kept when it saves at least a tenth.
std::optional<representation> codingOf(std::string bytes, std::size_t original, Coding coding,
                                       const ContentInfo& base, std::string_view tag) {
  if (bytes.empty() || bytes.size() > original - original / 10) return std::nullopt;
  representation out{std::move(bytes), base};
  out.info.size = out.bytes.size();
  out.info.length = std::to_string(out.info.size);
  // A strong validator names one representation: each coding has its own.
  out.info.etag = fmt::format("\"{}-{}\"", tag, CodingName(coding));
  return out;
}

// Reads and compresses a file: runs on a worker, touching nothing shared.
std::optional<cachedFile> loadFile(int fd, const struct stat& st, std::string content_type) {
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // an error, or the file shrank: serve it from disk
    done += static_cast<std::size_t>(n);
  }
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  std::string tag = core::Sha256Hex(data).substr(0, 20);
  cachedFile file;
  file.identity = identityOf(st);
  ContentInfo& info = file.identity_form.info;
  info.size = data.size();
  info.content_type = std::move(content_type);
  info.modified = modified;
  if (modified.time_since_epoch().count() > 0) {
    info.last_modified = FormatHTTPDate(std::chrono::floor<std::chrono::seconds>(modified));
  }
  info.etag = "\"" + tag + "\"";
  info.length = std::to_string(data.size());
  if (compressible(info.content_type) && !data.empty()) {
    file.gzip = codingOf(GzipEncode(data, kStaticGzipLevel), data.size(), Coding::kGzip, info, tag);
    file.brotli = codingOf(BrotliEncode(data, kStaticBrotliQuality, kStaticBrotliWindowBits),
                           data.size(), Coding::kBrotli, info, tag);
  }
  file.vary = file.gzip || file.brotli;
  file.bytes = data.size() + (file.gzip ? file.gzip->bytes.size() : 0) +
               (file.brotli ? file.brotli->bytes.size() : 0);
  file.identity_form.bytes = std::move(data);
  return file;
}

// The cache key of a request path: its components, without empty ones and ".", so that
// spellings of one path share an entry; a trailing slash (a directory's index) is kept.
std::string cacheKey(std::string_view path) {
  std::string key;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    key += '/';
    key += part;
  }
  if (path.ends_with('/')) key += '/';
  return key;
}

void serveCached(ResponseWriter& w, const Request& r, std::shared_ptr<const cachedFile> held) {
  const cachedFile& file = *held;
  const representation* chosen = &file.identity_form;
  if (file.vary) {
    w.Header().Add("Vary", "Accept-Encoding");
    // A range of a compressed form is a range of its bytes, as a cache would store them.
    Coding coding =
        Negotiate(r, {.gzip = file.gzip.has_value(), .brotli = file.brotli.has_value()});
    if (coding == Coding::kBrotli) chosen = &*file.brotli;
    if (coding == Coding::kGzip) chosen = &*file.gzip;
    if (coding != Coding::kIdentity) w.Header().Set("Content-Encoding", CodingName(coding));
  }
  ServeBytes(w, r, chosen->info, chosen->bytes, std::move(held));
}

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

Task<void> serveFile(std::shared_ptr<FileServerState> state, ResponseWriter& w, Request& r) {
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
  const core::Clock::TimePoint now = s.options.clock.Now();
  std::string key = cacheKey(path);
  if (auto it = state->cache.find(key); it != state->cache.end()) {
    const core::Clock::TimePoint checked = it->second.checked;
    if (now >= checked && now - checked < kRecheck) {
      // Held while the answer is written: a reload may replace the entry meanwhile.
      serveCached(w, r, it->second.file);
      co_return;
    }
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
    if (auto gone = state->cache.find(key); gone != state->cache.end()) {
      state->cached_bytes -= gone->second.file->bytes;
      state->cache.erase(gone);
    }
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
  FileServerState& cache = *state;
  auto it = cache.cache.find(key);
  if (it != cache.cache.end() && it->second.file->identity == identityOf(st)) {
    it->second.checked = now;
    serveCached(w, r, it->second.file);
    co_return;
  }
  if (it != cache.cache.end()) {
    cache.cached_bytes -= it->second.file->bytes;
    cache.cache.erase(it);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // One load per file at a time; requests meanwhile are served from disk.
  if (size <= kMaxCachedFile && cache.cached_bytes + 3 * size <= kCacheBytes &&
      !cache.loading.contains(key)) {
    cache.loading.insert(key);
    const int fd = current.fd.get();
    std::string type(ContentTypeByName(name));
    auto loaded = co_await cache.workers().Run(
        [fd, &st, &type] { return loadFile(fd, st, std::move(type)); });
    cache.loading.erase(key);
    if (loaded) {
      auto file = std::make_shared<const cachedFile>(std::move(*loaded));
      // Another path may have filled the budget while this one was away.
      if (cache.cached_bytes + file->bytes <= kCacheBytes && !cache.cache.contains(key)) {
        cache.cached_bytes += file->bytes;
        cache.cache.emplace(key, cacheSlot{file, now});
      }
      serveCached(w, r, std::move(file));
      co_return;
    }
  }
  Content content;
  content.fd = current.fd.get();
  content.size = size;
  content.content_type = std::string(ContentTypeByName(name));
  content.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  (void)co_await ServeContent(w, r, content, s.options.workers);
}

}  // namespace

Handler FileServer(std::string root, FileServerOptions options) {
  auto state = std::make_shared<FileServerState>();
  state->root = std::move(root);
  state->options = std::move(options);
  if (state->options.workers == nullptr) state->own_workers = std::make_unique<core::Workers>(1);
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
