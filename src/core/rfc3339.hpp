// RFC 3339 times as outside services write them: "2006-01-02T15:04:05Z", with optional
// fractional seconds and a "Z" or "+07:00" offset.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace murlow::core {

// The time to the millisecond (finer fractions are cut), or none when `text` is no such time.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseRfc3339(std::string_view text);

}  // namespace murlow::core
