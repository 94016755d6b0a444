/*
 * Serves one file section or one in-memory byte string over HTTP, with validators, conditional
 * requests and single byte ranges. prepare does all the header work: it sets Last-Modified and
 * Etag, evaluates the preconditions, answers 412, 304 and 416 itself, reads the Range header and
 * writes the status with Content-Length. It then returns the section still to be sent.
 * ServeContent reads that section from a descriptor in pieces, through `workers` when given, and
 * flushes each piece. ServeBytes writes the matching substring of a buffer it is given. A HEAD
 * request gets the headers only.
 */
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "net/http_date.hpp"
#include "net/respond.hpp"
#include "net/static_files.hpp"
#include "net/token.hpp"

namespace murlow::net {

namespace {

// Upper bound on one read and one write, so a 150 KiB section goes out as 64, 64 and 22 KiB
// pieces.
constexpr std::size_t kPiece = 64 * 1024;

// kNone means the header is absent or unusable, so the next check in the precondition order
// decides.
enum class Cond { kNone, kTrue, kFalse };

// Offsets are within the content; ServeContent adds content.offset when it reads the descriptor.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

bool getOrHead(const Request& r) {
  return r.Method() == "GET" || r.Method() == "HEAD";
}

// The entity tags of an If-Match or If-None-Match list; "*" stays as is.
std::vector<std::string_view> etagList(std::string_view list) {
  // Empty entries are dropped: `"a", ,W/"b",` yields `"a"` and `W/"b"`.
  std::vector<std::string_view> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view tag = TrimSpace(list.substr(0, comma));
    if (!tag.empty()) out.push_back(tag);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

bool weak(std::string_view tag) {
  return tag.starts_with("W/");
}

// Both tags must be strong and equal; an empty tag never matches, so content without an etag fails
// every strong comparison.
bool strongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && !weak(a) && !weak(b);
}

// Prefixes are stripped first, so `W/"x"` matches `"x"`.
bool weakMatch(std::string_view a, std::string_view b) {
  if (weak(a)) a.remove_prefix(2);
  if (weak(b)) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Whole seconds: HTTP dates carry no more.
std::optional<std::chrono::sys_seconds> wholeSeconds(
    const std::optional<std::chrono::system_clock::time_point>& t) {
  // A zero or negative time counts as unknown: no Last-Modified is sent and the date preconditions
  // become kNone.
  if (!t || t->time_since_epoch().count() <= 0) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

// "*" succeeds even when the content has no etag.
Cond ifMatch(const Request& r, std::string_view etag) {
  std::string_view header = r.Header().Get("If-Match");
  if (header.empty()) return Cond::kNone;
  for (auto tag : etagList(header)) {
    if (tag == "*" || strongMatch(tag, etag)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

// kFalse means some tag matched, so the request's condition fails and prepare answers 304 or 412.
Cond ifNoneMatch(const Request& r, std::string_view etag) {
  std::string_view header = r.Header().Get("If-None-Match");
  if (header.empty()) return Cond::kNone;
  for (auto tag : etagList(header)) {
    if (tag == "*" || weakMatch(tag, etag)) return Cond::kFalse;
  }
  return Cond::kTrue;
}

// An unparsable date is ignored rather than failing the request.
Cond ifUnmodifiedSince(const Request& r, std::optional<std::chrono::sys_seconds> modified) {
  std::string_view header = r.Header().Get("If-Unmodified-Since");
  if (header.empty() || !modified) return Cond::kNone;
  auto t = ParseHTTPDate(header);
  if (!t) return Cond::kNone;
  return *modified <= *t ? Cond::kTrue : Cond::kFalse;
}

// Only GET and HEAD consult If-Modified-Since; kFalse means not modified since the given date.
Cond ifModifiedSince(const Request& r, std::optional<std::chrono::sys_seconds> modified) {
  std::string_view header = r.Header().Get("If-Modified-Since");
  if (!getOrHead(r) || header.empty() || !modified) return Cond::kNone;
  auto t = ParseHTTPDate(header);
  if (!t) return Cond::kNone;
  return *modified <= *t ? Cond::kFalse : Cond::kTrue;
}

// A value starting with a quote or W/ is an entity tag and needs a strong match, so a weak tag
// always yields kFalse. Any other value must be a date equal to the modification time. An
// unparsable date or an unknown time yields kFalse, which drops the range and sends the whole
// content.
Cond ifRange(const Request& r, std::string_view etag,
             std::optional<std::chrono::sys_seconds> modified) {
  std::string_view header = r.Header().Get("If-Range");
  if (!getOrHead(r) || header.empty()) return Cond::kNone;
  if (header.starts_with('"') || weak(header)) {
    return strongMatch(header, etag) ? Cond::kTrue : Cond::kFalse;
  }
  auto t = ParseHTTPDate(header);
  if (!modified || !t) return Cond::kFalse;
  return *modified == *t ? Cond::kTrue : Cond::kFalse;
}

// Headers describing a body are removed; Last-Modified goes only when an Etag remains to validate
// the cached copy.
void notModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// The whole string must be digits: "", "12a" and "-1" give nullopt, as does a value that overflows
// 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// When error is set, ranges is empty and the request gets 416 with that text.
struct ParsedRanges {
  std::vector<Range> ranges;
  const char* error = nullptr;  // the 416 text
};

// "bytes=a-b, c-, -n" as Go's parseRange reads it.
ParsedRanges parseRanges(std::string_view s, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  constexpr const char* kInvalid = "invalid range";
  ParsedRanges out;
  if (!s.starts_with(kPrefix)) return {{}, kInvalid};
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (!s.empty()) {
    std::size_t comma = s.find(',');
    std::string_view spec = TrimSpace(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (spec.empty()) continue;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {{}, kInvalid};
    std::string_view first = TrimSpace(spec.substr(0, dash));
    std::string_view last = TrimSpace(spec.substr(dash + 1));
    Range range;
    if (first.empty()) {
      auto suffix = number(last);
      if (!suffix) return {{}, kInvalid};
      if (*suffix == 0) {
        no_overlap = true;
        continue;
      }
      // A suffix longer than the content takes all of it: -5000 of 1000 gives start 0 and length
      // 1000.
      range.start = size - std::min(*suffix, size);
      range.length = size - range.start;
    } else {
      auto start = number(first);
      if (!start) return {{}, kInvalid};
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      range.start = *start;
      if (last.empty()) {
        range.length = size - range.start;
      } else {
        auto end = number(last);
        if (!end || *end < range.start) return {{}, kInvalid};
        // An end past the content is clamped: "990-2000" of 1000 gives length 10.
        range.length = std::min(*end, size - 1) - range.start + 1;
      }
    }
    out.ranges.push_back(range);
  }
  // A skipped spec is an error only when no spec was satisfiable; one good range among skipped
  // ones still succeeds.
  if (no_overlap && out.ranges.empty()) return {{}, "invalid range: failed to overlap"};
  return out;
}

// pread leaves the file position alone, so concurrent readers of one descriptor do not disturb
// each other. It is retried on EINTR and runs inline, blocking the caller, when no workers are
// given. Zero bytes before the section's end means the file got shorter than its stated size.
Task<core::Result<std::size_t>> readPiece(int fd, std::string& buffer, std::uint64_t offset,
                                          core::Workers* workers) {
  auto job = [fd, &buffer, offset]() -> ssize_t {
    ssize_t n;
    do {
      n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
  };
  ssize_t n;
  if (workers) {
    n = co_await workers->Run(job);
  } else {
    n = job();
  }
  if (n < 0) co_return core::Errorf("read file: {}", std::strerror(errno));
  if (n == 0) co_return core::Error("read file: file shrank while served");
  co_return static_cast<std::size_t>(n);
}

// Everything but the body: validators, preconditions, the range and the headers. Answers
// 304, 412 and 416 itself (the status is then written and nothing is to be sent); otherwise
// returns the section to send, with the status written.
std::optional<Range> prepare(ResponseWriter& w, const Request& r, const ContentInfo& content) {
  Headers& h = w.Header();
  auto modified = wholeSeconds(content.modified);
  // A preformatted Last-Modified string takes precedence over formatting `modified`.
  if (!content.last_modified.empty()) {
    h.Set("Last-Modified", content.last_modified);
  } else if (modified) {
    h.Set("Last-Modified", FormatHTTPDate(*modified));
  }
  if (!content.etag.empty()) h.Set("Etag", content.etag);

  // Preconditions in the order of RFC 9110, section 13.2.2.
  Cond match = ifMatch(r, content.etag);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (match == Cond::kNone) match = ifUnmodifiedSince(r, modified);
  if (match == Cond::kFalse) {
    w.WriteHeader(412);
    return std::nullopt;
  }
  Cond none_match = ifNoneMatch(r, content.etag);
  if (none_match == Cond::kFalse ||
      (none_match == Cond::kNone && ifModifiedSince(r, modified) == Cond::kFalse)) {
    if (getOrHead(r)) {
      notModified(w);
    } else {
      w.WriteHeader(412);
    }
    return std::nullopt;
  }
  std::string_view range_header = r.Header().Get("Range");
  // A failed If-Range drops the Range header, so the client gets the whole content with 200.
  if (!range_header.empty() && ifRange(r, content.etag, modified) == Cond::kFalse) {
    range_header = {};
  }

  int status = 200;
  Range send{0, content.size};
  if (!range_header.empty()) {
    ParsedRanges parsed = parseRanges(range_header, content.size);
    if (parsed.error) {
      if (std::string_view(parsed.error).ends_with("overlap")) {
        h.Set("Content-Range", fmt::format("bytes */{}", content.size));
      }
      // The refusal describes no coding of the content.
      h.Del("Content-Encoding");
      Error(w, parsed.error, 416);
      return std::nullopt;
    }
    // Several ranges are answered with the whole content.
    if (parsed.ranges.size() == 1) {
      // For size 1000 and "bytes=100-199", this gives Content-Range "bytes 100-199/1000" and
      // Content-Length 100.
      send = parsed.ranges.front();
      status = 206;
      h.Set("Content-Range",
            fmt::format("bytes {}-{}/{}", send.start, send.start + send.length - 1, content.size));
    }
  }
  h.Set("Accept-Ranges", "bytes");
  // A Content-Type already set by the handler is kept.
  if (!content.content_type.empty() && !h.Has("Content-Type")) {
    h.Set("Content-Type", content.content_type);
  }
  // The given length string applies only to a full 200 body; a 206 body uses the computed section
  // length.
  if (status == 200 && !content.length.empty()) {
    h.Set("Content-Length", content.length);
  } else {
    h.Set("Content-Length", std::to_string(send.length));
  }
  // The status is written here, so callers only send the body.
  w.WriteHeader(status);
  return send;
}

}  // namespace

Task<core::Result<void>> ServeContent(ResponseWriter& w, Request& r, const Content& content,
                                      core::Workers* workers) {
  // last_modified and length stay empty, so prepare formats both from the other fields.
  ContentInfo info;
  info.size = content.size;
  info.content_type = content.content_type;
  info.modified = content.modified;
  info.etag = content.etag;
  auto section = prepare(w, r, info);
  if (!section || r.Method() == "HEAD") co_return co_await w.Finish();
  const Range send = *section;

  std::string buffer;
  for (std::uint64_t done = 0; done < send.length;) {
    // The request's scope is checked before each piece; a cancelled request returns its scope's
    // error without finishing the response.
    if (r.Scope().Done()) co_return *r.Scope().Err();
    // Only the last piece is shorter than kPiece.
    buffer.resize(std::min<std::uint64_t>(kPiece, send.length - done));
    // Example: offset 4096, range start 100 and 65536 bytes done read at 69732.
    auto n = co_await readPiece(content.fd, buffer, content.offset + send.start + done, workers);
    if (!n) {
      (void)co_await w.Finish();  // short: the server closes the connection
      co_return n.error();
    }
    w.Write(std::string_view(buffer).substr(0, *n));
    done += *n;
    // Each piece is flushed before the next read, and a failed flush stops the loop with its
    // error.
    if (auto flushed = co_await w.Flush(); !flushed) co_return flushed;
  }
  co_return co_await w.Finish();
}

// `bytes` must hold content.size bytes, because prepare computes the section from content.size.
void ServeBytes(ResponseWriter& w, const Request& r, const ContentInfo& content,
                std::string_view bytes, std::shared_ptr<const void> owner) {
  auto section = prepare(w, r, content);
  if (!section || r.Method() == "HEAD") return;
  bytes = bytes.substr(section->start, section->length);
  // When an owner is given, it is handed over with the bytes so they stay alive until written.
  if (owner) {
    w.WriteShared(std::move(owner), bytes);
  } else {
    w.Write(bytes);
  }
}

}  // namespace murlow::net
