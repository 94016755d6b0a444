// Addresses come from chat: whatever Target lets through must be a public http(s) address
// that it would let through again unchanged; everything else is one of its refusals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "preview/guard.hpp"
#include "preview/internal.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murlow::preview;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = Target(text);
  if (!t) {
    const std::string e = t.error().Text();
    check(e == "URL too long" || e == "invalid public URL" || e == "non-default port" ||
          e == "private address" || e == "non-public hostname");
  } else {
    check(t->scheme() == "http" || t->scheme() == "https");
    check(!t->has_userinfo() && !t->has_fragment() && !t->host().empty());
    check(!t->has_port() || t->port() == "80" || t->port() == "443");
    auto again = Target(t->buffer());
    check(again && again->buffer() == t->buffer());
  }
  // The same text as a page's image, seen from a public page.
  static const boost::urls::url base = Target("https://www.example.com/a/b").value();
  const std::string image = asset(base, text);
  check(image.empty() || Target(image).has_value());
  return 0;
}
