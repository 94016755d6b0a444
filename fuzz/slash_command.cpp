// Chat lines come straight from a browser: any bytes at all must give a command whose values
// keep their shapes, or a refusal sentence, and the same answer every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/command_grammar.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto first = murlow::auth::parseCommand(line);
  auto again = murlow::auth::parseCommand(line);
  check(first.has_value() == again.has_value());
  if (!first) {
    check(!first.error().Text().empty() && first.error().Text() == again.error().Text());
    return 0;
  }
  const auto& c = *first;
  check(c.name == again->name && c.target == again->target && c.reason == again->reason &&
        c.text == again->text && c.duration == again->duration);
  check(c.name.starts_with('/') && !c.scope.empty());
  // Targets travel into Helix queries: each has its exact shape.
  if (c.name == "/banid") {
    check(murlow::auth::numericID(c.target) && c.target[0] != '0');
  } else if (c.name == "/delete") {
    check(murlow::auth::validMessageID(c.target));
  } else if (!c.target.empty()) {
    check(murlow::auth::validLogin(c.target));
  }
  check(c.reason.find("  ") == std::string::npos && !c.reason.starts_with(' ') &&
        !c.reason.ends_with(' '));
  if (c.name == "/timeout") check(c.duration >= 1 && c.duration <= 1209600);
  if (c.name == "/slow") check(c.duration >= 3 && c.duration <= 120);
  if (c.name == "/followers") check(c.duration >= 0 && c.duration <= 129600);
  if (c.name == "/commercial") check(c.duration >= 30 && c.duration <= 180 && c.duration % 30 == 0);
  return 0;
}
