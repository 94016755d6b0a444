// Text written into HTML: a text node or a quoted attribute value.
#pragma once

#include <string>
#include <string_view>

namespace murlow::net {

// `s` with & < > " and ' escaped.
std::string HTMLEscape(std::string_view s);

}  // namespace murlow::net
