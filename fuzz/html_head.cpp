// Pages are anyone's HTML: a head of any bytes gives a card within its bounds whose addresses
// are all public; a status page of any bytes gives only public https mirrors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "preview/guard.hpp"
#include "preview/internal.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void publicOrEmpty(const std::string& address) {
  check(address.empty() || murlow::preview::Target(address).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murlow::preview;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  static const boost::urls::url base = Target("https://news.example.com/story/1").value();
  const head h = readHead(html, base);
  const Card card = pageCard(base, "text/html", &h);
  check(murlow::core::CountCodePoints(card.title) <= 300 && !card.title.empty());
  check(murlow::core::CountCodePoints(card.description) <= 1000);
  check(murlow::core::CountCodePoints(card.author) <= 200);
  check(murlow::core::CountCodePoints(card.published) <= 100);
  check(murlow::core::CountCodePoints(card.site) <= 100 || card.site == "news.example.com");
  publicOrEmpty(card.image);
  publicOrEmpty(card.icon);
  publicOrEmpty(card.video);
  check(card.ttl == 86400 || (card.ttl == 300 && !card.video.empty()));
  for (const auto& mirror : nitterMirrors(html)) {
    check(mirror.starts_with("https://") && Target(mirror).has_value());
  }
  return 0;
}
