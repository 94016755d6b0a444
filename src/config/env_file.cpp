/*
 * Loads KEY=VALUE lines from a file into the process environment, leaving any variable that is
 * already set untouched. ReadEntries reads the file descriptor in 16 KiB chunks, cuts lines at LF
 * and drops a trailing CR, and hands each line to ParseLine, which fills an ordered map. Apply
 * runs only after every line has parsed, so a bad file sets nothing. A missing file counts as
 * success.
 */
#include "config/env_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "core/utf8.hpp"

namespace murlow::config {
namespace {

// The longest line accepted, without its line ending.
constexpr std::size_t kMaxLine = 64 * 1024;

using Entries = std::map<std::string, std::string>;

// Accepts keys matching [A-Za-z_][A-Za-z0-9_]*, so a key may not start with a digit.
bool ValidKey(std::string_view key) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (key.empty() || !letter(key.front())) return false;
  for (char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

core::Result<void> ParseLine(std::string_view line, Entries& entries) {
  line = core::TrimSpace(line);
  if (line.empty() || line.front() == '#') return core::Ok();
  // Only "export" followed by exactly one space is stripped. The key is trimmed afterwards, so
  // "export  KEY=v" still works.
  if (line.starts_with("export ")) line.remove_prefix(7);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return core::Error("invalid environment file entry");
  std::string_view key = core::TrimSpace(line.substr(0, eq));
  std::string_view value = core::TrimSpace(line.substr(eq + 1));
  if (!ValidKey(key)) return core::Error("invalid environment file entry");

  // The value was trimmed first, so spaces outside the quotes are ignored. Example: 'a b' gives a
  // b, while "a with no closing quote, or a lone quote character, is rejected.
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    // Quoted text is taken verbatim: no escapes, comments or expansion inside.
    if (value.size() < 2 || value.back() != value.front()) {
      return core::Error("invalid quoted environment value");
    }
    value = value.substr(1, value.size() - 2);
  } else if (std::size_t comment = value.find(" #"); comment != std::string_view::npos) {
    value = core::TrimSpace(value.substr(0, comment));
  }
  // A repeated key keeps its last value.
  entries[std::string(key)] = std::string(value);
  return core::Ok();
}

// Parses every line of `fd` into `entries`; the first bad line or read failure ends it.
core::Result<void> ReadEntries(int fd, Entries& entries) {
  const core::Error unreadable("cannot parse environment file");
  std::string line;
  auto finish_line = [&]() -> core::Result<void> {
    // The CR is stripped before the length check, so a CRLF line of exactly 64 KiB is still
    // accepted.
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > kMaxLine) return unreadable;
    auto parsed = ParseLine(line, entries);
    line.clear();
    return parsed;
  };

  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable;
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    // A line can span chunk boundaries: the text is appended to `line` until an LF arrives.
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (auto done = finish_line(); !done) return done;
    }
    line.append(chunk);
    // Room for a CR still waiting for its LF; stops an endless line early.
    if (line.size() > kMaxLine + 1) return unreadable;
  }
  // A last line with no newline is still parsed.
  if (!line.empty()) return finish_line();
  return core::Ok();
}

core::Result<void> Apply(const Entries& entries) {
  for (const auto& [key, value] : entries) {
    // setenv would silently cut a value at a NUL byte.
    if (value.find('\0') != std::string::npos || ::setenv(key.c_str(), value.c_str(), 0) != 0) {
      return core::Error("cannot set environment value");
    }
  }
  return core::Ok();
}

}  // namespace

core::Result<void> LoadEnv(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist is skipped silently. Any other open failure is an error.
    if (errno == ENOENT) return core::Ok();
    return core::Error("cannot read environment file");
  }
  Entries entries;
  core::Result<void> result = ReadEntries(fd, entries);
  if (result) result = Apply(entries);
  // A close failure is reported only when reading and applying succeeded; otherwise the earlier
  // error is kept.
  if (::close(fd) != 0 && result) return core::Error("cannot close environment file");
  return result;
}

}  // namespace murlow::config
