/*
 * Builds log lines of the form "time=… level=… msg=… key=value" and hands each finished line to
 * the installed sink or to standard error. Write filters by level, then builds the whole line in
 * one string, quoting any text that could break the key=value split or hide characters. The level
 * is a relaxed atomic read on every call. The sink is replaced and called under one mutex, so
 * lines sent through Emit never interleave.
 */
#include "core/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/utf8.hpp"

namespace murlow::core::log {
namespace {

// Relaxed order is enough: the level guards no other data, so another thread may simply see a
// change a little late.
std::atomic<Level> g_level{Level::kInfo};

// Function-local statics are built on first use, whatever the order of static initialization
// elsewhere.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// Non-ASCII code points that print as blanks or not at all: Unicode spaces, C1 controls,
// line and paragraph separators, the byte order mark.
bool Invisible(char32_t c) {
  // Valid decoded runes here are at least 0x80, so "<= 0xA0" covers the C1 controls and the
  // no-break space.
  return c <= 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Space, controls, '=', '"' and DEL would make the text ambiguous in key=value form.
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid || Invisible(r.value)) return true;
    i += r.size;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Rune r = DecodeRune(s.substr(i));
      if (!r.valid) {
        // An invalid sequence shows as \x and the hex of its first byte, e.g. 0xFF gives \xff.
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      } else if (Invisible(r.value)) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r.value));
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // For example, ESC (0x1B) gives \x1b.
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendTime(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // Whole seconds plus a millisecond remainder, e.g. 1500 ms gives second 1 and ".500".
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  // UTC, matching the trailing Z; gmtime_r fills the caller's tm rather than shared storage.
  gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 ms.count() % 1000);
}

void Emit(std::string_view line) {
  // One lock covers both the sink call and the write loop, so a sink must not log itself: the
  // mutex is not recursive.
  std::lock_guard lock(SinkMutex());
  if (const Sink& sink = CurrentSink()) {
    sink(line);
    return;
  }
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    // An interrupted write is retried; a short write continues with the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    // On an error or a zero-byte write, the rest of the line is dropped.
    if (n <= 0) return;  // nowhere left to report it
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Attr::AppendValue(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, const core::Error*>) {
          AppendText(out, v->Text());
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value_);
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Checking first means a disabled level costs only the atomic load.
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  AppendTime(line);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    AppendText(line, a.key());
    line += '=';
    a.AppendValue(line);
  }
  line += '\n';
  Emit(line);
}

void Debug(std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(Level::kDebug, msg, attrs);
}
void Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(Level::kInfo, msg, attrs);
}
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(Level::kWarn, msg, attrs);
}
void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(Level::kError, msg, attrs);
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // ASCII-only lowering, independent of locale, so "WARN" and "Warn" both match.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return std::nullopt;
}

void InitFromEnvironment() {
  const char* setting = std::getenv("MURLOW_LOG_LEVEL");
  // An unset or empty variable means info, without a warning.
  if (setting == nullptr || *setting == '\0') {
    SetLevel(Level::kInfo);
    return;
  }
  const std::optional<Level> level = ParseLevel(setting);
  SetLevel(level.value_or(Level::kInfo));
  // The level is set to info before warning, so the warning itself passes the filter.
  if (!level) Warn("unknown log level", {{"MURLOW_LOG_LEVEL", setting}});
}

void SetLevel(Level level) {
  g_level.store(level, std::memory_order_relaxed);
}

bool Enabled(Level level) {
  return level >= g_level.load(std::memory_order_relaxed);
}

void SetSink(Sink sink) {
  std::lock_guard lock(SinkMutex());
  // Once this returns, no line is still being passed to the old sink; an empty sink sends lines
  // back to standard error.
  CurrentSink() = std::move(sink);
}

}  // namespace murlow::core::log
