// Shapes of Twitch identifiers that more than one package checks.
#pragma once

#include <string_view>

namespace murlow::core {

// A Twitch user ID as the account features accept it: 1 to 30 ASCII digits.
bool numericID(std::string_view s);

}  // namespace murlow::core
