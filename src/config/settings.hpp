// Settings are environment variables; these read one each at start-up. "Empty" means unset
// or set to the empty string, and an empty setting takes its default.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace murlow::config {

// The integer in variable `name`, or `fallback` when it is empty. Anything but a plain
// decimal number in [low, high] is an error naming the variable and the range.
core::Result<int> Int(std::string_view name, int fallback, int low, int high);

// The variable's value, or `fallback` when it is empty.
std::string Get(std::string_view name, std::string_view fallback);

}  // namespace murlow::config
