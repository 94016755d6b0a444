// FakeProviders: 7TV, BTTV (with its FFZ mirror), FFZ, the public Twitch lookup service, the
// plain-text status service and StreamElements, each under a base path of one loopback
// ScriptServer.
//
// Every provider answers what the test scripted for a path below its base (query included),
// and 404 for anything else. The answers are built in the providers' real shapes by the
// generators below, with members the service does not read included, or are any Reply of the
// script server (status codes, slow answers, bodies over the limit, broken JSON). Hold parks
// every request until Release, so a test can keep fetches in flight without a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "support/script_server.hpp"

namespace murlow::testing {

struct SevenEmoteSpec {
  std::string id;
  std::string name;
  std::int64_t flags = 0;      // bit 0: zero-width
  std::int64_t dataFlags = 0;  // bit 24: not fit to show
  bool listed = true;
  bool animated = false;
};

struct BttvEmoteSpec {
  std::string id;
  std::string code;
  std::string imageType = "png";
  bool animated = false;
};

struct FfzEmoteSpec {
  std::int64_t id = 0;
  std::string name;
  // Scale to address; empty: scales 1, 2 and 4 on FFZ's CDN.
  std::map<std::string, std::string> urls{};
  std::map<std::string, std::string> animated{};
};

struct FfzAnimatedSpec {
  std::string code;
  bool animated = true;
  std::map<std::string, std::string> images{};  // "1x", "2x", "4x"
};

struct BadgeVersionSpec {
  std::string id;
  std::string title;
  std::string image2x;
  std::string image1x{};
};

struct BadgeSetSpec {
  std::string setID;
  std::vector<BadgeVersionSpec> versions;
};

struct IvrUserSpec {
  std::string id;
  std::string login;
  std::string displayName{};
  std::string bio{};
  std::string logo{};
  std::string chatColor{};
  std::string createdAt = "2015-05-01T12:00:00.123Z";
  std::string followers = "1200";  // as JSON: a number, null, ...
  bool partner = false;
  bool affiliate = true;
};

struct HelixEmoteSpec {
  std::string id;
  std::string name;
  bool animated = false;
};

struct HelixVideoSpec {
  std::string id;
  std::string userID;
  std::string createdAt;
  std::string duration;
  std::string title = "last stream";
  std::string type = "archive";
};

// Emote images as the providers host them.
std::string SevenImage(std::string_view id);
std::string BttvImage(std::string_view id);
std::string FfzEmoteImage(std::int64_t id, int scale);
std::string TwitchBadgeImage(std::string_view set, std::string_view version, int scale);

// `n` distinct emotes named prefix0, prefix1, ...; every 7th animated, every 11th zero-width.
std::vector<SevenEmoteSpec> ManySevenEmotes(std::string_view prefix, std::size_t n);
std::vector<BttvEmoteSpec> ManyBttvEmotes(std::string_view prefix, std::size_t n);
std::vector<FfzEmoteSpec> ManyFfzEmotes(std::string_view prefix, std::size_t n);
std::vector<HelixEmoteSpec> ManyHelixEmotes(std::string_view prefix, std::size_t n);
// `n` badge sets of three versions each.
std::vector<BadgeSetSpec> ManyBadgeSets(std::string_view prefix, std::size_t n);

std::string SevenSet(std::string_view setID, const std::vector<SevenEmoteSpec>& emotes);
// `biography` bytes of an unread member make the answer as large as a test needs.
std::string SevenUser(std::string_view userID, std::string_view setID,
                      const std::vector<SevenEmoteSpec>& emotes, std::size_t biography = 0);
std::string BttvEmotes(const std::vector<BttvEmoteSpec>& emotes);
std::string BttvChannel(const std::vector<BttvEmoteSpec>& own,
                        const std::vector<BttvEmoteSpec>& shared);
// An FFZ set answer (global) or room answer (channel, with its moderator and VIP artwork
// when given), one set per entry of `sets`.
std::string FfzSets(const std::map<std::string, std::vector<FfzEmoteSpec>>& sets);
std::string FfzRoom(std::string_view login, const std::map<std::string, std::string>& modUrls,
                    const std::map<std::string, std::string>& vipUrls,
                    const std::vector<FfzEmoteSpec>& emotes);
std::string FfzAnimated(const std::vector<FfzAnimatedSpec>& emotes);
std::string IvrBadges(const std::vector<BadgeSetSpec>& sets);
std::string IvrUsers(const std::vector<IvrUserSpec>& users);
// StreamElements' statistics: list name ("twitchEmotes", ...) to (code, amount).
std::string SeStats(
    const std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>>& lists);
std::string HelixEmotes(const std::vector<HelixEmoteSpec>& emotes);
std::string HelixUsers(const std::vector<std::pair<std::string, std::string>>& idLogin);
std::string HelixVideos(const std::vector<HelixVideoSpec>& videos);

// A whole channel as the providers would serve it.
struct ChannelSpec {
  std::string login;
  std::string id;
  std::size_t emotes = 300;  // per provider and set
  std::size_t badgeSets = 3;
  std::size_t biography = 0;  // bytes of an unread member in the 7TV answer
};

class FakeProviders {
 public:
  // Base paths, as the service's Endpoints take them (after the server's address).
  static constexpr std::string_view kSevenTV = "/7tv/v3";
  static constexpr std::string_view kBTTV = "/bttv/3/cached";
  static constexpr std::string_view kFFZ = "/ffz/v1";
  static constexpr std::string_view kIVR = "/ivr/v2/twitch";
  static constexpr std::string_view kDecAPI = "/decapi/twitch";
  static constexpr std::string_view kStreamElements = "/se/kappa/v2/chatstats";

  explicit FakeProviders(Executor executor);
  ~FakeProviders();
  FakeProviders(const FakeProviders&) = delete;
  FakeProviders& operator=(const FakeProviders&) = delete;

  // The full base address of `base` (one of the constants above).
  std::string Url(std::string_view base) const;
  // The settings that point the binary at this fake.
  std::map<std::string, std::string> Settings() const;

  // What `base` + `target` answers (target: path below the base, with its query).
  void Answer(std::string_view base, std::string target, Reply reply);
  void Json(std::string_view base, std::string target, std::string body) {
    Answer(base, std::move(target), Reply::Json(200, std::move(body)));
  }
  // Every answer waits `delay` first.
  void SetDelay(std::chrono::milliseconds delay) { delay_ = delay; }
  // Scripts the global catalogs: `emotes` per provider, `badgeSets` global badge sets.
  void ServeGlobals(std::size_t emotes, std::size_t badgeSets);
  // Scripts every answer about one channel, each provider with its own emotes.
  void ServeChannel(const ChannelSpec& c);

  void Hold();
  void Release();
  // Completes once `count` requests are parked by Hold.
  Task<void> Held(std::size_t count);
  // Requests that reached base + target, and all requests.
  std::size_t Count(std::string_view base, std::string_view target) const;
  std::size_t Total() const;
  // Requests that reached the server, with their time of arrival, in order.
  const std::vector<ScriptRequest>& Requests() const { return server_.Requests(); }

  Task<void> Close();

 private:
  struct gate;
  ScriptServer server_;
  std::map<std::string, Reply> answers_;
  std::chrono::milliseconds delay_{0};
  std::shared_ptr<gate> gate_;
};

}  // namespace murlow::testing
