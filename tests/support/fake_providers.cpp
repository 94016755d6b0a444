/*
 * Serves canned JSON and text answers for the emote, badge and channel-info services from one
 * scripted HTTP server, keyed by a service base plus the request target. The writer helpers build
 * bodies in each service's shape, the Many* generators make lists of any size in which every entry
 * follows from its index, and ServeGlobals and ServeChannel register whole sets of answers at
 * once. A target with no answer gets 404. A gate shared with the handler lets a test Hold every
 * request, wait with Held until enough are parked, then Release them; Count and Total read the
 * server's request log.
 */
#include "support/fake_providers.hpp"

#include <fmt/core.h>

#include "core/json_writer.hpp"

namespace murlow::testing {
namespace {

// The outer "flags" comes from `flags` and the inner data "flags" from `dataFlags`, so a test can
// make them differ. Only one file is listed, with frame_count 12 when animated and 1 otherwise,
// and the host URL has no scheme.
void writeSevenEmote(core::JsonWriter& json, const SevenEmoteSpec& e) {
  json.BeginObject()
      .Field("id", e.id)
      .Field("name", e.name)
      .Field("flags", e.flags)
      .Field("timestamp", 1700000000000)
      .Field("actor_id", nullptr)
      .Key("data")
      .BeginObject()
      .Field("id", e.id)
      .Field("name", e.name)
      .Field("flags", e.dataFlags)
      .Field("lifecycle", 3)
      .Key("state")
      .BeginArray()
      .String("LISTED")
      .EndArray()
      .Field("listed", e.listed)
      .Field("animated", e.animated)
      .Key("owner")
      .BeginObject()
      .Field("id", "60ae3e98b2ecb0150535c6b7")
      .Field("username", "owner")
      .EndObject()
      .Key("host")
      .BeginObject()
      .Field("url", "//cdn.7tv.app/emote/" + e.id)
      .Key("files")
      .BeginArray()
      .BeginObject()
      .Field("name", "2x.webp")
      .Field("static_name", "2x_static.webp")
      .Field("width", 56)
      .Field("height", 56)
      .Field("frame_count", e.animated ? 12 : 1)
      .Field("format", "WEBP")
      .EndObject()
      .EndArray()
      .EndObject()
      .EndObject()
      .EndObject();
}

// emote_count is taken from the vector's size, so it always matches the emitted array; capacity
// stays 1000 whatever the count.
void writeSevenSet(core::JsonWriter& json, std::string_view setID,
                   const std::vector<SevenEmoteSpec>& emotes) {
  json.BeginObject()
      .Field("id", setID)
      .Field("name", "Emotes")
      .Field("flags", 0)
      .Key("tags")
      .BeginArray()
      .EndArray()
      .Field("immutable", false)
      .Key("emotes")
      .BeginArray();
  for (const auto& e : emotes) writeSevenEmote(json, e);
  json.EndArray()
      .Field("emote_count", static_cast<std::int64_t>(emotes.size()))
      .Field("capacity", 1000)
      .EndObject();
}

// Every emote names the same fixed userId.
void writeBttvEmote(core::JsonWriter& json, const BttvEmoteSpec& e) {
  json.BeginObject()
      .Field("id", e.id)
      .Field("code", e.code)
      .Field("imageType", e.imageType)
      .Field("animated", e.animated)
      .Field("userId", "5561169bd6b9d206222a8c19")
      .EndObject();
}

// std::map iterates in key order, so size fields come out sorted as strings, for example "1", "2",
// "4".
void writeSizes(core::JsonWriter& json, const std::map<std::string, std::string>& sizes) {
  json.BeginObject();
  for (const auto& [size, url] : sizes) json.Field(size, url);
  json.EndObject();
}

void writeFfzEmote(core::JsonWriter& json, const FfzEmoteSpec& e) {
  json.BeginObject()
      .Field("id", e.id)
      .Field("name", e.name)
      .Field("height", 28)
      .Field("width", 28)
      .Field("public", true)
      .Field("hidden", false)
      .Field("modifier", false)
      .Key("owner")
      .BeginObject()
      .Field("_id", 1)
      .Field("name", "owner")
      .EndObject()
      .Key("urls");
  // With no URLs given, scales 1, 2 and 4 are built by FfzEmoteImage; the "animated" key is
  // written only when that map is non-empty.
  if (e.urls.empty()) {
    writeSizes(json, {{"1", FfzEmoteImage(e.id, 1)},
                      {"2", FfzEmoteImage(e.id, 2)},
                      {"4", FfzEmoteImage(e.id, 4)}});
  } else {
    writeSizes(json, e.urls);
  }
  if (!e.animated.empty()) {
    json.Key("animated");
    writeSizes(json, e.animated);
  }
  json.EndObject();
}

// std::stoll turns the set ID into a JSON number, so set IDs must be decimal text: "3" becomes 3,
// while a non-numeric ID throws std::invalid_argument.
void writeFfzSet(core::JsonWriter& json, std::string_view id,
                 const std::vector<FfzEmoteSpec>& emotes) {
  json.BeginObject()
      .Field("id", std::stoll(std::string(id)))
      .Field("_type", 1)
      .Field("icon", nullptr)
      .Field("title", "Emotes")
      .Field("css", nullptr)
      .Key("emoticons")
      .BeginArray();
  for (const auto& e : emotes) writeFfzEmote(json, e);
  json.EndArray().EndObject();
}

}  // namespace

std::string SevenImage(std::string_view id) {
  return fmt::format("https://cdn.7tv.app/emote/{}/2x.webp", id);
}
std::string BttvImage(std::string_view id) {
  return fmt::format("https://cdn.betterttv.net/emote/{}/2x", id);
}
// For example FfzEmoteImage(100000, 2) gives ".../emote/100000/2", the same URL writeFfzEmote
// emits by default, so tests can compare against it.
std::string FfzEmoteImage(std::int64_t id, int scale) {
  return fmt::format("https://cdn.frankerfacez.com/emote/{}/{}", id, scale);
}
std::string TwitchBadgeImage(std::string_view set, std::string_view version, int scale) {
  return fmt::format("https://static-cdn.jtvnw.net/badges/v1/{}-{}/{}", set, version, scale);
}

// IDs are "01G", the prefix and the index padded to 8 digits: prefix "sg", index 5 gives
// "01Gsg00000005", named "sg5". Every 11th index has flags 1 and every 7th is animated, so index 0
// is both.
std::vector<SevenEmoteSpec> ManySevenEmotes(std::string_view prefix, std::size_t n) {
  std::vector<SevenEmoteSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({.id = fmt::format("01G{}{:08}", prefix, i),
                   .name = fmt::format("{}{}", prefix, i),
                   .flags = i % 11 == 0 ? 1 : 0,
                   .animated = i % 7 == 0});
  }
  return out;
}

// IDs pad the index to 10 digits after "5f" and the prefix; every 7th entry is a gif and animated,
// the rest png, so imageType and animated always agree.
std::vector<BttvEmoteSpec> ManyBttvEmotes(std::string_view prefix, std::size_t n) {
  std::vector<BttvEmoteSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    const bool gif = i % 7 == 0;
    out.push_back({.id = fmt::format("5f{}{:010}", prefix, i),
                   .code = fmt::format("{}{}", prefix, i),
                   .imageType = gif ? "gif" : "png",
                   .animated = gif});
  }
  return out;
}

// IDs start at 100000 whatever the prefix, so two lists from different prefixes share IDs and
// differ only in names.
std::vector<FfzEmoteSpec> ManyFfzEmotes(std::string_view prefix, std::size_t n) {
  std::vector<FfzEmoteSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(
        {.id = static_cast<std::int64_t>(100000 + i), .name = fmt::format("{}{}", prefix, i)});
  }
  return out;
}

std::vector<HelixEmoteSpec> ManyHelixEmotes(std::string_view prefix, std::size_t n) {
  std::vector<HelixEmoteSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({.id = fmt::format("emotesv2_{}{}", prefix, i),
                   .name = fmt::format("{}{}", prefix, i),
                   .animated = i % 7 == 0});
  }
  return out;
}

// Each set gets versions "1", "2" and "3": prefix "g", index 0 gives set "g0" whose version "1" is
// titled "g0 1", with 2x and 1x badge URLs.
std::vector<BadgeSetSpec> ManyBadgeSets(std::string_view prefix, std::size_t n) {
  std::vector<BadgeSetSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    BadgeSetSpec set{.setID = fmt::format("{}{}", prefix, i), .versions = {}};
    for (std::string v : {"1", "2", "3"}) {
      set.versions.push_back({.id = v,
                              .title = fmt::format("{} {}", set.setID, v),
                              .image2x = TwitchBadgeImage(set.setID, v, 2),
                              .image1x = TwitchBadgeImage(set.setID, v, 1)});
    }
    out.push_back(std::move(set));
  }
  return out;
}

std::string SevenSet(std::string_view setID, const std::vector<SevenEmoteSpec>& emotes) {
  core::JsonWriter json;
  writeSevenSet(json, setID, emotes);
  return json.TakeBody();
}

// `biography` is a length, not text: 3 gives "bbb", which lets a test grow the body to any size.
// emote_set_id is null while the set itself is embedded.
std::string SevenUser(std::string_view userID, std::string_view setID,
                      const std::vector<SevenEmoteSpec>& emotes, std::size_t biography) {
  core::JsonWriter json;
  json.BeginObject()
      .Field("id", "twitch-link")
      .Field("platform", "TWITCH")
      .Field("username", "someone")
      .Field("emote_capacity", 1000)
      .Field("emote_set_id", nullptr)
      .Key("emote_set");
  writeSevenSet(json, setID, emotes);
  json.Key("user")
      .BeginObject()
      .Field("id", userID)
      .Field("username", "someone")
      .Field("avatar_url", "//cdn.7tv.app/user/avatar.webp")
      .Field("biography", std::string(biography, 'b'))
      .EndObject()
      .EndObject();
  return json.TakeBody();
}

std::string BttvEmotes(const std::vector<BttvEmoteSpec>& emotes) {
  core::JsonWriter json;
  json.BeginArray();
  for (const auto& e : emotes) writeBttvEmote(json, e);
  json.EndArray();
  return json.TakeBody();
}

// `own` fills channelEmotes and `shared` fills sharedEmotes, in that order.
std::string BttvChannel(const std::vector<BttvEmoteSpec>& own,
                        const std::vector<BttvEmoteSpec>& shared) {
  core::JsonWriter json;
  json.BeginObject()
      .Field("id", "5561169bd6b9d206222a8c19")
      .Key("bots")
      .BeginArray()
      .EndArray()
      .Field("avatar", "https://static-cdn.jtvnw.net/user.png")
      .Key("channelEmotes")
      .BeginArray();
  for (const auto& e : own) writeBttvEmote(json, e);
  json.EndArray().Key("sharedEmotes").BeginArray();
  for (const auto& e : shared) writeBttvEmote(json, e);
  json.EndArray().EndObject();
  return json.TakeBody();
}

// Each ID goes into default_sets through Raw, so it appears as an unquoted number and must be
// numeric text. The map sorts IDs as strings, so "10" comes before "3" in both lists.
std::string FfzSets(const std::map<std::string, std::vector<FfzEmoteSpec>>& sets) {
  core::JsonWriter json;
  json.BeginObject().Key("default_sets").BeginArray();
  for (const auto& [id, emotes] : sets) json.Raw(id);
  json.EndArray().Key("sets").BeginObject();
  for (const auto& [id, emotes] : sets) {
    json.Key(id);
    writeFfzSet(json, id, emotes);
  }
  json.EndObject().Key("users").BeginObject().EndObject().EndObject();
  return json.TakeBody();
}

// The room's "set" value and the key of its one entry in "sets" are both 4242, so the room points
// at the set written below. Empty mod or VIP maps are written as null.
std::string FfzRoom(std::string_view login, const std::map<std::string, std::string>& modUrls,
                    const std::map<std::string, std::string>& vipUrls,
                    const std::vector<FfzEmoteSpec>& emotes) {
  core::JsonWriter json;
  json.BeginObject()
      .Key("room")
      .BeginObject()
      .Field("_id", 4242)
      .Field("id", login)
      .Field("is_group", false)
      .Field("display_name", login)
      .Field("set", 4242)
      .Field("moderator_badge", nullptr);
  json.Key("mod_urls");
  if (modUrls.empty()) {
    json.Null();
  } else {
    writeSizes(json, modUrls);
  }
  json.Key("vip_badge");
  if (vipUrls.empty()) {
    json.Null();
  } else {
    writeSizes(json, vipUrls);
  }
  // Closes the room object after its empty user_badges and null css.
  json.Key("user_badges").BeginObject().EndObject().Field("css", nullptr).EndObject();
  json.Key("sets").BeginObject().Key("4242");
  writeFfzSet(json, "4242", emotes);
  json.EndObject().EndObject();
  return json.TakeBody();
}

// Every entry gets the same id 777; only code, images and animated vary.
std::string FfzAnimated(const std::vector<FfzAnimatedSpec>& emotes) {
  core::JsonWriter json;
  json.BeginArray();
  for (const auto& e : emotes) {
    json.BeginObject()
        .Field("id", 777)
        .Key("user")
        .BeginObject()
        .Field("name", "owner")
        .EndObject()
        .Field("code", e.code)
        .Key("images");
    writeSizes(json, e.images);
    json.Field("imageType", "webp").Field("animated", e.animated).EndObject();
  }
  json.EndArray();
  return json.TakeBody();
}

// The 4x URL repeats the 2x one and the description repeats the title.
std::string IvrBadges(const std::vector<BadgeSetSpec>& sets) {
  core::JsonWriter json;
  json.BeginArray();
  for (const auto& s : sets) {
    json.BeginObject().Field("set_id", s.setID).Key("versions").BeginArray();
    for (const auto& v : s.versions) {
      json.BeginObject()
          .Field("id", v.id)
          .Field("title", v.title)
          .Field("description", v.title)
          .Field("clickAction", nullptr)
          .Field("clickUrl", nullptr)
          .Field("image_url_1x", v.image1x)
          .Field("image_url_2x", v.image2x)
          .Field("image_url_4x", v.image2x)
          .EndObject();
    }
    json.EndArray().EndObject();
  }
  json.EndArray();
  return json.TakeBody();
}

// followers goes in through Raw, so the spec must hold valid JSON text, such as a number.
std::string IvrUsers(const std::vector<IvrUserSpec>& users) {
  core::JsonWriter json;
  json.BeginArray();
  for (const auto& u : users) {
    json.BeginObject()
        .Field("banned", false)
        .Field("displayName", u.displayName)
        .Field("login", u.login)
        .Field("id", u.id)
        .Field("bio", u.bio)
        .Field("follows", nullptr)
        .Key("followers")
        .Raw(u.followers)
        .Field("chatColor", u.chatColor)
        .Field("logo", u.logo)
        .Field("banner", nullptr)
        .Field("verifiedBot", false)
        .Field("createdAt", u.createdAt)
        .Key("roles")
        .BeginObject()
        .Field("isAffiliate", u.affiliate)
        .Field("isPartner", u.partner)
        .Field("isStaff", nullptr)
        .EndObject()
        .Key("badges")
        .BeginArray()
        .EndArray()
        .Field("stream", nullptr)
        .EndObject();
  }
  json.EndArray();
  return json.TakeBody();
}

// Each map key becomes an array of {id, emote, amount} entries next to the fixed channel, totals,
// single chatter and empty hashtags.
std::string SeStats(
    const std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>>& lists) {
  core::JsonWriter json;
  json.BeginObject()
      .Field("channel", "5f1234")
      .Field("totalMessages", 123456)
      .Key("chatters")
      .BeginArray()
      .BeginObject()
      .Field("name", "someone")
      .Field("amount", 12)
      .EndObject()
      .EndArray()
      .Key("hashtags")
      .BeginArray()
      .EndArray();
  for (const auto& [name, entries] : lists) {
    json.Key(name).BeginArray();
    for (const auto& [code, amount] : entries) {
      json.BeginObject().Field("id", "x").Field("emote", code).Field("amount", amount).EndObject();
    }
    json.EndArray();
  }
  json.EndObject();
  return json.TakeBody();
}

// Every emote lists the "static" format, with "animated" added only when set; only the static
// light 1.0 URL is given, and the template covers the rest.
std::string HelixEmotes(const std::vector<HelixEmoteSpec>& emotes) {
  core::JsonWriter json;
  json.BeginObject().Key("data").BeginArray();
  for (const auto& e : emotes) {
    json.BeginObject()
        .Field("id", e.id)
        .Field("name", e.name)
        .Key("images")
        .BeginObject()
        .Field("url_1x", "https://static-cdn.jtvnw.net/emoticons/v2/" + e.id + "/static/light/1.0")
        .EndObject()
        .Key("format")
        .BeginArray()
        .String("static");
    if (e.animated) json.String("animated");
    json.EndArray()
        .Key("scale")
        .BeginArray()
        .String("1.0")
        .String("2.0")
        .EndArray()
        .Key("theme_mode")
        .BeginArray()
        .String("light")
        .String("dark")
        .EndArray()
        .EndObject();
  }
  json.EndArray()
      .Field("template",
             "https://static-cdn.jtvnw.net/emoticons/v2/{{id}}/{{format}}/{{theme_mode}}/{{scale}}")
      .EndObject();
  return json.TakeBody();
}

std::string HelixUsers(const std::vector<std::pair<std::string, std::string>>& idLogin) {
  core::JsonWriter json;
  json.BeginObject().Key("data").BeginArray();
  for (const auto& [id, login] : idLogin) {
    json.BeginObject()
        .Field("id", id)
        .Field("login", login)
        .Field("display_name", login)
        .Field("type", "")
        .Field("broadcaster_type", "partner")
        .Field("created_at", "2016-12-14T20:32:28Z")
        .EndObject();
  }
  json.EndArray().EndObject();
  return json.TakeBody();
}

// An empty pagination object gives no cursor, so the list is one page.
std::string HelixVideos(const std::vector<HelixVideoSpec>& videos) {
  core::JsonWriter json;
  json.BeginObject().Key("data").BeginArray();
  for (const auto& v : videos) {
    json.BeginObject()
        .Field("id", v.id)
        .Field("stream_id", "40000000000")
        .Field("user_id", v.userID)
        .Field("user_login", "someone")
        .Field("title", v.title)
        .Field("created_at", v.createdAt)
        .Field("published_at", v.createdAt)
        .Field("url", "https://www.twitch.tv/videos/" + v.id)
        .Field("viewable", "public")
        .Field("view_count", 12)
        .Field("type", v.type)
        .Field("duration", v.duration)
        .Field("muted_segments", nullptr)
        .EndObject();
  }
  json.EndArray().Key("pagination").BeginObject().EndObject().EndObject();
  return json.TakeBody();
}

// Both timers expire at the maximum time point, so their waits end only when cancelled. held says
// whether new requests park; parked counts the requests waiting right now.
struct FakeProviders::gate {
  explicit gate(const Executor& executor) : open(executor), arrived(executor) {
    open.expires_at(asio::steady_timer::time_point::max());
    arrived.expires_at(asio::steady_timer::time_point::max());
  }
  bool held = false;
  std::size_t parked = 0;
  asio::steady_timer open;     // cancelled by Release
  asio::steady_timer arrived;  // cancelled as each request is parked
};

FakeProviders::FakeProviders(Executor executor)
    : server_(executor), gate_(std::make_shared<gate>(executor)) {
  // The handler holds the gate through its own shared_ptr. It loops on held, so a request woken by
  // a cancel parks again if Hold was called before it ran.
  server_.HandleAsync("/", [this, g = gate_](ScriptRequest r) -> Task<Reply> {
    while (g->held) {
      ++g->parked;
      // Each arriving request cancels `arrived` to wake any Held waiter, which then re-checks the
      // count.
      g->arrived.cancel();
      // kAwaitTuple hands back the error instead of throwing, so the aborted wait from Release
      // just resumes the loop.
      co_await g->open.async_wait(kAwaitTuple);
      --g->parked;
    }
    // Answers match the exact target, query string included, and are copied, so the delay set
    // below never alters the stored answer.
    auto found = answers_.find(r.target);
    Reply reply = found != answers_.end() ? found->second : Reply::Text(404, "not found\n");
    // The common delay applies only to answers with no delay of their own.
    if (delay_.count() > 0 && reply.delay.count() == 0) reply.delay = delay_;
    co_return reply;
  });
}

// Opens the gate and cancels both timers so no parked handler or Held waiter is left on a wait
// that would never end.
FakeProviders::~FakeProviders() {
  gate_->held = false;
  gate_->open.cancel();
  gate_->arrived.cancel();
}

std::string FakeProviders::Url(std::string_view base) const {
  return server_.Url(base);
}

// Pairs each setting name with this fake's URL for that service.
std::map<std::string, std::string> FakeProviders::Settings() const {
  return {
      {"MURLOW_SEVENTV_URL", Url(kSevenTV)}, {"MURLOW_BTTV_URL", Url(kBTTV)},
      {"MURLOW_FFZ_URL", Url(kFFZ)},         {"MURLOW_IVR_URL", Url(kIVR)},
      {"MURLOW_DECAPI_URL", Url(kDecAPI)},   {"MURLOW_STREAMELEMENTS_URL", Url(kStreamElements)}};
}

// Key is base plus target; a second Answer for the same key replaces the first. The target must be
// written as the request sends it, for example "/user?login=x".
void FakeProviders::Answer(std::string_view base, std::string target, Reply reply) {
  answers_[std::string(base) + target] = std::move(reply);
}

// The same `emotes` count sizes the 7TV, BTTV and FFZ global lists; the FFZ global set has ID "3".
// A subscriber set with one version is added after the generated badge sets.
void FakeProviders::ServeGlobals(std::size_t emotes, std::size_t badgeSets) {
  Json(kSevenTV, "/emote-sets/global", SevenSet("global-set", ManySevenEmotes("sg", emotes)));
  Json(kBTTV, "/emotes/global", BttvEmotes(ManyBttvEmotes("bg", emotes)));
  Json(kFFZ, "/set/global", FfzSets({{"3", ManyFfzEmotes("fg", emotes)}}));
  auto sets = ManyBadgeSets("g", badgeSets);
  sets.push_back(
      {.setID = "subscriber",
       .versions = {
           {.id = "0", .title = "Subscriber", .image2x = TwitchBadgeImage("subscriber", "0", 2)}}});
  Json(kIVR, "/badges/global", IvrBadges(sets));
}

// Prefixes join the login with a letter, so channel emote names differ from the globals and from
// each other service's names; BTTV shared emotes are always 5.
void FakeProviders::ServeChannel(const ChannelSpec& c) {
  const std::string& id = c.id;
  Json(kIVR, "/user?login=" + c.login,
       IvrUsers({{.id = id, .login = c.login, .displayName = c.login, .chatColor = "#1E90FF"}}));
  Json(kSevenTV, "/users/twitch/" + id,
       SevenUser("7tv-" + id, "set-" + id, ManySevenEmotes(c.login + "S", c.emotes), c.biography));
  Json(kBTTV, "/users/twitch/" + id,
       BttvChannel(ManyBttvEmotes(c.login + "B", c.emotes), ManyBttvEmotes(c.login + "Shared", 5)));
  Json(kFFZ, "/room/" + c.login,
       FfzRoom(c.login, {{"1", "https://cdn.frankerfacez.com/room-badge/mod/" + c.login + "/1"}},
               {{"2", "https://cdn.frankerfacez.com/room-badge/vip/" + c.login + "/2"}},
               ManyFfzEmotes(c.login + "F", c.emotes)));
  Json(kBTTV, "/frankerfacez/users/twitch/" + id,
       FfzAnimated({{.code = c.login + "F1",
                     .images = {{"1x", "https://cdn.betterttv.net/frankerfacez_emote/1/1"},
                                {"2x", "https://cdn.betterttv.net/frankerfacez_emote/1/2"}}}}));
  auto badges = ManyBadgeSets(c.login + "b", c.badgeSets);
  badges.push_back(
      {.setID = "subscriber",
       .versions = {{.id = "0",
                     .title = "Subscriber",
                     .image2x = "https://static-cdn.jtvnw.net/badges/v1/" + c.login + "-sub/2"}}});
  Json(kIVR, "/badges/channel?id=" + id, IvrBadges(badges));
  Answer(kDecAPI, "/uptime/" + c.login, Reply::Text(200, "2 hours, 3 minutes\n"));
  Answer(kDecAPI, "/viewercount/" + c.login, Reply::Text(200, "1234"));
  // The title answer carries spaces at both ends, a newline, an ampersand and angle brackets.
  Answer(kDecAPI, "/title/" + c.login, Reply::Text(200, "  Speedruns & <chat>  \n"));
  Answer(kDecAPI, "/game/" + c.login, Reply::Text(200, "Celeste"));
  Json(kStreamElements, "/" + c.login + "/stats",
       SeStats({{"twitchEmotes", {{"Kappa", 10}, {"PogChamp", 3}}},
                {"bttvEmotes", {{"Kappa", 5}, {c.login + "B1", 7}}}}));
}

// expires_at also cancels pending waits; those requests loop and park again because held is
// already true, and new waits block until Release.
void FakeProviders::Hold() {
  gate_->held = true;
  gate_->open.expires_at(asio::steady_timer::time_point::max());
}

// held is cleared before the cancel so the woken handlers leave their loop instead of parking
// again.
void FakeProviders::Release() {
  gate_->held = false;
  gate_->open.cancel();
}

// Returns once at least `count` requests are parked at the same time; it counts waiters now, not
// arrivals so far, and returns at once if enough are already parked.
Task<void> FakeProviders::Held(std::size_t count) {
  auto g = gate_;
  while (g->parked < count) {
    // Reset before each wait, since a cancel from an arriving request would otherwise leave
    // nothing to wait on.
    g->arrived.expires_at(asio::steady_timer::time_point::max());
    co_await g->arrived.async_wait(kAwaitTuple);
  }
}

// Counts exact matches of base plus target among every logged request, answered with 404 or not.
std::size_t FakeProviders::Count(std::string_view base, std::string_view target) const {
  const std::string want = std::string(base) + std::string(target);
  std::size_t n = 0;
  for (const auto& r : server_.Requests()) n += r.target == want ? 1 : 0;
  return n;
}

std::size_t FakeProviders::Total() const {
  return server_.Requests().size();
}

// Releases first, so parked handlers go on to their answers before the server closes.
Task<void> FakeProviders::Close() {
  Release();
  co_await server_.Close();
}

}  // namespace murlow::testing
