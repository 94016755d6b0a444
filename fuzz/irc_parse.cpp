// Chat lines come from Twitch and from the recent-message service: any bytes at all must give
// a Message or one of the parser's errors, and a Message must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "irc/message.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = murlow::irc::Parse(line);
  if (!parsed) return 0;
  const murlow::irc::Message& m = *parsed;
  check(!m.Command().empty());
  check(m.Command().size() + m.Channel().size() + m.Login().size() + m.Text().size() <= size);
  std::string_view previous;
  bool first = true;
  for (murlow::irc::Tag t : m.Tags()) {
    check(first || previous < t.key);  // sorted, each key once
    check(m.Tags().Find(t.key) == t.value);
    previous = t.key;
    first = false;
  }
  if (auto id = m.Tags().Find("id")) check(m.ID() == *id);
  return 0;
}
