// The comma-separated channel lists browsers send for a chat view.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace murlow::chatlimits {

// At most `limit` (and never more than 24) names, letter case and surrounding white space
// ignored, repeats dropped, first-seen order kept. Errors: "choose at most <limit> workspace
// channels" (counted before trimming and dropping repeats), "invalid channel name".
core::Result<std::vector<std::string>> Parse(std::string_view raw, int limit);

}  // namespace murlow::chatlimits
