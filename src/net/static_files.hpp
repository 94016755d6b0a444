// Static files: the front end served from a directory, and range-capable serving of one
// section of an open file (uploads).
//
// FileServer answers GET and HEAD for files under its root: index.html for a directory (a
// directory without one is 404, never listed), the content type from the file name,
// validators (ETag, Last-Modified) with conditional requests, single byte ranges. It never
// serves a byte from outside the root: "..", encoded slashes or backslashes, backslashes and
// NUL are refused with 400, and the path is opened one component at a time below the root
// without following symbolic links (a link, even one pointing inside the root, is not served).
//
// Files of a front end are small and asked for often: each one is read once, compressed once
// (gzip and brotli, for text types, kept when they save enough) and served from memory in the
// coding the request accepts, with Vary: Accept-Encoding. A served file is looked at again on
// disk at most once a second, and read again when it changed. Large files, and files beyond
// the memory budget, are read 64 KiB at a time per request and sent as they are.
//
// Opening and examining files happens on the event loop (a few cheap system calls); reading
// and compressing happen on `workers`, or on a pool of one thread of the server's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/workers.hpp"
#include "net/http.hpp"

namespace murlow::net {

struct FileServerOptions {
  core::Workers* workers = nullptr;
  // Paces the second-by-second look at served files.
  core::Clock clock{};
};

Handler FileServer(std::string root, FileServerOptions options = {});

// "text/html; charset=utf-8", "image/png", ...; "application/octet-stream" when unknown.
std::string_view ContentTypeByName(std::string_view name);

// A section of an open file and what describes it.
struct Content {
  int fd = -1;  // borrowed: it must stay open during ServeContent
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string content_type{};  // not set when empty
  std::optional<std::chrono::system_clock::time_point> modified{};
  std::string etag{};  // a quoted entity tag, or empty
};

// Answers the request with `content`: preconditions (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range) answered 304 or 412, one byte range as 206
// with Content-Range, an unsatisfiable one as 416, several ranges as the whole content, and
// no body for HEAD. Finishes the response; the error says why it could not be sent whole.
Task<core::Result<void>> ServeContent(ResponseWriter& w, Request& r, const Content& content,
                                      core::Workers* workers = nullptr);

// What describes content held in memory; precomputed texts spare the work per request.
struct ContentInfo {
  std::uint64_t size = 0;
  std::string content_type{};
  std::optional<std::chrono::system_clock::time_point> modified{};
  std::string etag{};
  std::string last_modified{};  // `modified` as an HTTP date, or empty to format it
  std::string length{};         // `size` in decimal, or empty to format it
};

// ServeContent for `bytes` (of `content.size`) in memory; does not finish the response.
// Bytes that `owner` keeps unchanged are sent without a copy.
void ServeBytes(ResponseWriter& w, const Request& r, const ContentInfo& content,
                std::string_view bytes, std::shared_ptr<const void> owner = nullptr);

}  // namespace murlow::net
