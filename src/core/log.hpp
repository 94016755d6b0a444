// The process-wide structured logger: one text line per event on stderr,
//
//   time=2026-12-15T10:58:44.123Z level=INFO msg="migration preview listening"
//   address=127.0.0.1:8080
//
// Levels Debug < Info < Warn < Error; Info and above are written unless InitFromEnvironment()
// found MURLOW_LOG_LEVEL (debug, info, warn, error; any case). Keys and values are written
// bare, or quoted with Go-style escapes when empty or holding spaces, quotes, "=", control
// characters or invalid UTF-8. Any thread may log; each line is handed over in one write.
//
//   log::Info("migration preview listening", {{"address", address}});
//   log::Error("service stopped", {{"error", err}});
//
// Attribute values are texts, integers, doubles, booleans or core::Error (its Text()); they
// are only borrowed for the duration of the call.
//
// Never log a token, secret, cookie value, password or anything derived from one: that is
// the caller's duty, this logger writes what it is given.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace murlow::core::log {

enum class Level { kDebug, kInfo, kWarn, kError };

class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Attr(std::string_view key, const char* value) : key_(key), value_(std::string_view(value)) {}
  Attr(std::string_view key, const std::string& value)
      : key_(key), value_(std::string_view(value)) {}
  Attr(std::string_view key, bool value) : key_(key), value_(value) {}
  template <std::signed_integral T>
  Attr(std::string_view key, T value) : key_(key), value_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral T>
  Attr(std::string_view key, T value) : key_(key), value_(static_cast<std::uint64_t>(value)) {}
  Attr(std::string_view key, double value) : key_(key), value_(value) {}
  Attr(std::string_view key, const core::Error& value) : key_(key), value_(&value) {}

  std::string_view key() const { return key_; }
  // Appends the value as written in a line, quoted where needed.
  void AppendValue(std::string& out) const;

 private:
  std::string_view key_;
  std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const core::Error*>
      value_;
};

void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});

// Sets the level from MURLOW_LOG_LEVEL; an unknown value keeps Info and says so in a Warn
// line. Called once at start, before other threads log.
void InitFromEnvironment();
// "debug", "info", "warn", "error" in any case.
std::optional<Level> ParseLevel(std::string_view name);
void SetLevel(Level level);
bool Enabled(Level level);

// Receives each finished line, final line feed included, one call at a time. An empty sink
// restores stderr. Meant for tests.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

}  // namespace murlow::core::log
