/*
 * Accepts only strings of 1 to 30 ASCII digits; signs, spaces and empty strings fail.
 */
#include "core/identifiers.hpp"

#include <algorithm>

namespace murlow::core {

bool numericID(std::string_view s) {
  return !s.empty() && s.size() <= 30 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace murlow::core
