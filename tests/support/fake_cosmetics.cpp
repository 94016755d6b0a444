/*
 * Builds FFZ and Chatterino badge catalog JSON for tests, and a fake that serves both providers
 * from one fake server. Each provider's Feed holds a canned reply, a fetch count and a hold gate.
 * While a feed is held, each request parks on a timer that never expires, cancels the arrived
 * timer to wake Held, and loops until Release clears held and cancels the gate. Held waits until a
 * given number of requests are parked. Close releases both providers before closing the server,
 * and the destructor also wakes parked requests.
 */
#include "support/fake_cosmetics.hpp"

#include <fmt/core.h>

#include <chrono>
#include <stdexcept>

#include "core/json_writer.hpp"

namespace murlow::testing {
namespace {

bool allDigits(std::string_view s) {
  // An empty string counts as not digits, so it is written as a JSON string.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Opens the list and writes `users`; the caller may add more and closes it.
void writeUsers(core::JsonWriter& json, const std::vector<std::string>& users,
                bool numbers_when_digits) {
  // With numbers_when_digits, an all-digit user is written raw as a JSON number: "12345" becomes
  // 12345, while "abc" stays a string.
  json.BeginArray();
  for (const std::string& user : users) {
    if (numbers_when_digits && allDigits(user)) {
      json.Raw(user);
    } else {
      json.String(user);
    }
  }
}

}  // namespace

std::string FfzImage(std::int64_t id, int scale) {
  // For example, id 7 at scale 2 gives .../badge/7/2.
  return fmt::format("https://cdn.frankerfacez.com/badge/{}/{}", id, scale);
}

std::string ChatterinoImage(std::string_view name, int scale) {
  return fmt::format("https://fourtf.com/chatterino/badges/{}/{}x.png", name, scale);
}

std::string FfzCatalog(const std::vector<FfzBadgeSpec>& badges,
                       const std::map<std::string, std::vector<std::string>>& stray) {
  core::JsonWriter json;
  json.BeginObject().Key("badges").BeginArray();
  // Every badge gets slot 6, a null replaces, a fixed color and its scale-1 image; urls default to
  // scales 1, 2 and 4 when the spec lists none.
  for (const FfzBadgeSpec& b : badges) {
    json.BeginObject()
        .Field("id", b.id)
        .Field("name", fmt::format("badge-{}", b.id))
        .Field("title", b.title)
        .Field("slot", 6)
        .Field("replaces", nullptr)
        .Field("color", "#FAAF19")
        .Field("image", FfzImage(b.id, 1))
        .Key("urls")
        .BeginObject();
    if (b.urls.empty()) {
      for (int scale : {1, 2, 4}) json.Field(std::to_string(scale), FfzImage(b.id, scale));
    } else {
      for (const auto& [scale, url] : b.urls) json.Field(scale, url);
    }
    json.EndObject().Field("css", nullptr).EndObject();
  }
  json.EndArray().Key("users").BeginObject();
  // Users are keyed by badge id; stray keys follow and can add holders under ids that no badge in
  // the list has.
  for (const FfzBadgeSpec& b : badges) {
    json.Key(std::to_string(b.id));
    writeUsers(json, b.users, true);
    json.EndArray();
  }
  for (const auto& [key, users] : stray) {
    json.Key(key);
    writeUsers(json, users, true);
    json.EndArray();
  }
  json.EndObject().EndObject();
  return json.TakeBody();
}

std::string ChatterinoCatalog(const std::vector<ChatterinoBadgeSpec>& badges) {
  core::JsonWriter json;
  json.BeginObject().Key("badges").BeginArray();
  for (const ChatterinoBadgeSpec& b : badges) {
    json.BeginObject().Field("tooltip", b.tooltip);
    if (!b.image1.empty()) json.Field("image1", b.image1);
    if (!b.image2.empty()) json.Field("image2", b.image2);
    json.Key("users");
    // Chatterino user names always stay strings; raw_users are appended verbatim into the same
    // list.
    writeUsers(json, b.users, false);
    for (const std::string& raw : b.raw_users) json.Raw(raw);
    json.EndArray().EndObject();
  }
  json.EndArray().EndObject();
  return json.TakeBody();
}

std::string LargeCatalogUser(std::size_t n) {
  // The offset keeps ids nine digits long for n below 900,000,000: n = 0 gives "100000000".
  return std::to_string(100'000'000 + n);
}

std::string LargeFfzCatalog(std::size_t users, std::size_t badges) {
  std::vector<std::string> holders;
  // Every badge gets the same holders, so the users section grows with users × badges; badge ids
  // run from 1 to badges.
  for (std::size_t n = 0; n < users; ++n) holders.push_back(LargeCatalogUser(n));
  std::vector<FfzBadgeSpec> specs;
  for (std::size_t b = 1; b <= badges; ++b) {
    specs.push_back({.id = static_cast<std::int64_t>(b),
                     .title = fmt::format("Badge {}", b),
                     .users = holders});
  }
  return FfzCatalog(specs);
}

// What one provider answers, and the requests it keeps parked.
struct FakeCosmetics::Feed {
  explicit Feed(const Executor& executor) : gate(executor), arrived(executor) {
    // Both timers expire at the maximum time point, so their waits end only when they are
    // cancelled.
    gate.expires_at(asio::steady_timer::time_point::max());
    arrived.expires_at(asio::steady_timer::time_point::max());
  }

  // The default answer is an empty badge list.
  Reply reply = Reply::Json(200, "{\"badges\":[]}\n");
  bool held = false;
  std::size_t parked = 0;
  std::size_t fetches = 0;
  asio::steady_timer gate;     // cancelled by Release
  asio::steady_timer arrived;  // cancelled as each request is parked
};

FakeCosmetics::FakeCosmetics(Executor executor)
    : server_(executor),
      ffz_(std::make_shared<Feed>(executor)),
      chatterino_(std::make_shared<Feed>(executor)) {
  for (const auto& [path, f] :
       {std::pair{kFfzPath, ffz_}, std::pair{kChatterinoPath, chatterino_}}) {
    // The handler keeps its own shared_ptr copy of its Feed.
    server_.HandleAsync(std::string(path), [f = f](ScriptRequest) -> Task<Reply> {
      ++f->fetches;
      // held is checked again after each wake, so a request woken while the feed is still held
      // parks again.
      while (f->held) {
        ++f->parked;
        // Cancelling arrived wakes any Held waiter so it can recount parked requests.
        f->arrived.cancel();
        co_await f->gate.async_wait(kAwaitTuple);
        --f->parked;
      }
      co_return f->reply;
    });
  }
}

FakeCosmetics::~FakeCosmetics() {
  for (Feed* f : {ffz_.get(), chatterino_.get()}) {
    // Clearing held first means woken handlers leave their loop and answer instead of parking
    // again.
    f->held = false;
    f->gate.cancel();
    f->arrived.cancel();
  }
}

std::shared_ptr<FakeCosmetics::Feed> FakeCosmetics::feed(std::string_view provider) const {
  if (provider == "FFZ") return ffz_;
  if (provider == "Chatterino") return chatterino_;
  // Only "FFZ" and "Chatterino" are accepted; any other name throws invalid_argument.
  throw std::invalid_argument("fake cosmetics: no provider " + std::string(provider));
}

std::map<std::string, std::string> FakeCosmetics::Endpoints() const {
  return {{"FFZ", Url("FFZ")}, {"Chatterino", Url("Chatterino")}};
}

std::string FakeCosmetics::Url(std::string_view provider) const {
  return server_.Url(provider == "FFZ" ? kFfzPath : kChatterinoPath);
}

void FakeCosmetics::Answer(std::string_view provider, Reply reply) {
  feed(provider)->reply = std::move(reply);
}

void FakeCosmetics::Serve(std::string_view provider, std::string catalog) {
  Answer(provider, Reply::Json(200, std::move(catalog)));
}

void FakeCosmetics::Hold(std::string_view provider) {
  auto f = feed(provider);
  f->held = true;
  // Resetting the expiry also cancels waits already pending on the gate; those requests see held
  // still true and park again.
  f->gate.expires_at(asio::steady_timer::time_point::max());
}

void FakeCosmetics::Release(std::string_view provider) {
  auto f = feed(provider);
  // held is cleared before the cancel so that every woken request answers instead of parking
  // again.
  f->held = false;
  f->gate.cancel();
}

Task<void> FakeCosmetics::Held(std::string_view provider, std::size_t count) {
  auto f = feed(provider);
  // arrived is cancelled once per parked request, so this re-arms and waits until count is
  // reached; a count already met returns at once.
  while (f->parked < count) {
    f->arrived.expires_at(asio::steady_timer::time_point::max());
    co_await f->arrived.async_wait(kAwaitTuple);
  }
}

std::size_t FakeCosmetics::Fetches(std::string_view provider) const {
  // Counts every request received, including ones still parked.
  return feed(provider)->fetches;
}

Task<void> FakeCosmetics::Close() {
  // Parked requests are released first so that they can answer before the server closes.
  Release("FFZ");
  Release("Chatterino");
  co_await server_.Close();
}

}  // namespace murlow::testing
