/*
 * Turns answers from emote and badge providers into EmoteSet and BadgeSets entries, and writes
 * those entries out as JSON. Each add function reads through a jsonView and returns false once the
 * view reports not ok after a group of reads. A null list pointer returns true and changes
 * nothing, while single entries with an unusable id, name or image are skipped. Image addresses
 * pass through safeImage, and insert_or_assign lets a later entry with the same code replace an
 * earlier one. bound trims a finished set to its size and length limits.
 */
#include "metadata/catalog.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <tuple>
#include <utility>

#include "metadata/json_view.hpp"

namespace murlow::metadata {
namespace {

namespace json = boost::json;

// Tested on the nested data.flags; bit 0 of the outer flags instead marks zero width.
constexpr std::int64_t kSevenTVUnsafe = 1 << 24;  // 7TV's flag for content not fit to show

// Space, tab, carriage return or line feed.
bool hasBreak(std::string_view s) {
  return s.find_first_of(" \t\r\n") != std::string_view::npos;
}

// Numeric set IDs in number order, others after them in byte order.
bool setOrder(std::string_view a, std::string_view b) {
  // Example: "9" sorts before "10" by length, and "10" before "abc" because digits come first;
  // equal-length digit strings compare bytewise, which matches number order.
  const bool da = allDigits(a);
  const bool db = allDigits(b);
  if (da != db) return da;
  if (da && a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string_view sized(jsonView& v, const json::object* sizes, std::string_view key) {
  return v.text(sizes, key);
}

}  // namespace

bool allDigits(std::string_view s) {
  // Empty text is not digits.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool providerID(std::string_view id) {
  // Allows 1 to 100 ASCII letters, digits, underscores and hyphens, so an accepted id goes into an
  // image path unescaped.
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool channelLogin(std::string_view login) {
  // Allows 1 to 25 bytes of lowercase letters, digits and underscores; uppercase logins are
  // rejected rather than folded.
  if (login.empty() || login.size() > 25) return false;
  return std::all_of(login.begin(), login.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string safeImage(std::string_view address) {
  std::string text;
  // A protocol-relative address gets https in front, so it is judged as an https address.
  if (address.starts_with("//")) text = "https:";
  text += address;
  auto parsed = boost::urls::parse_uri(text);
  // Unparseable or relative addresses give an empty string, which callers treat as no image.
  if (!parsed) return {};
  boost::urls::url u(*parsed);
  u.normalize();
  // Normalizing first means the scheme test sees the lowercase form; anything but https with a
  // host and no user info is refused.
  if (u.scheme() != "https" || u.encoded_host().empty() || u.has_userinfo()) return {};
  return std::string(u.buffer());
}

std::string_view first(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    // Callers list preferred sizes first; all empty gives empty.
    if (!t.empty()) return t;
  }
  return {};
}

bool add7(EmoteSet& set, const json::value& emotes) {
  jsonView v;
  const json::array* list = v.array(&emotes);
  if (!v.ok) return false;
  // A null list counts as a valid empty answer; a wrongly typed one fails the whole answer.
  if (list == nullptr) return true;
  for (const json::value& item : *list) {
    const json::object* e = v.object(&item);
    std::string_view id = v.text(e, "id");
    std::string_view name = v.text(e, "name");
    std::int64_t flags = v.integer(e, "flags");
    const json::object* data = v.object(e, "data");
    bool animated = v.flag(data, "animated");
    bool listed = v.flag(data, "listed");
    std::int64_t dataFlags = v.integer(data, "flags");
    if (!v.ok) return false;
    // Bad entries are skipped one by one, and only a type problem stops the list.
    if (!providerID(id) || name.empty() || (dataFlags & kSevenTVUnsafe) != 0) continue;
    std::string base = fmt::format("{}/emote/{}", kSevenTVImages, id);
    // A later entry with the same name replaces an earlier one, whether from this list or already
    // in the set.
    set.emotes.insert_or_assign(std::string(name), Emote{.code = std::string(name),
                                                         .unlisted = !listed,
                                                         .url = base + "/2x.webp",
                                                         .staticUrl = base + "/2x_static.webp",
                                                         .source = "7TV",
                                                         .animated = animated,
                                                         .zeroWidth = (flags & 1) != 0});
  }
  return true;
}

bool addB(EmoteSet& set, const json::value& emotes) {
  jsonView v;
  const json::array* list = v.array(&emotes);
  if (!v.ok) return false;
  if (list == nullptr) return true;
  for (const json::value& item : *list) {
    const json::object* e = v.object(&item);
    std::string_view id = v.text(e, "id");
    std::string_view code = v.text(e, "code");
    bool animated = v.flag(e, "animated");
    std::string_view imageType = v.text(e, "imageType");
    if (!v.ok) return false;
    if (!providerID(id) || code.empty()) continue;
    std::string base = fmt::format("{}/emote/{}", kBTTVImages, id);
    // A gif image type counts as animated even without the flag.
    set.emotes.insert_or_assign(std::string(code),
                                Emote{.code = std::string(code),
                                      .url = base + "/2x",
                                      .staticUrl = base + "/static/2x",
                                      .source = "BTTV",
                                      .animated = animated || imageType == "gif"});
  }
  return true;
}

bool addF(EmoteSet& set, const json::value& answer) {
  jsonView v;
  const json::object* root = v.object(&answer);
  const json::object* sets = v.object(root, "sets");
  if (!v.ok) return false;
  if (sets == nullptr) return true;
  // Sorting by setOrder fixes the replacement order regardless of JSON key order: with keys "10",
  // "9" and "x", a name found in both numeric sets keeps set 10's images.
  std::vector<const json::key_value_pair*> ordered;
  ordered.reserve(sets->size());
  for (const auto& m : *sets) ordered.push_back(&m);
  std::sort(ordered.begin(), ordered.end(),
            [](auto* a, auto* b) { return setOrder(a->key(), b->key()); });
  for (const json::key_value_pair* s : ordered) {
    const json::object* one = v.object(&s->value());
    const json::array* emoticons = v.array(one, "emoticons");
    if (!v.ok) return false;
    if (emoticons == nullptr) continue;
    for (const json::value& item : *emoticons) {
      const json::object* e = v.object(&item);
      std::string_view name = v.text(e, "name");
      const json::object* urls = v.object(e, "urls");
      const json::object* moving = v.object(e, "animated");
      // Size "2" is preferred over "1", for both the still and the animated image.
      std::string_view urls2 = sized(v, urls, "2");
      std::string_view urls1 = sized(v, urls, "1");
      std::string_view moving2 = sized(v, moving, "2");
      std::string_view moving1 = sized(v, moving, "1");
      if (!v.ok) return false;
      std::string still = safeImage(first({urls2, urls1}));
      std::string animated = safeImage(first({moving2, moving1}));
      // A still image is required. The animated one is optional; when present it becomes url,
      // while the still stays as staticUrl.
      if (still.empty() || name.empty()) continue;
      const bool isAnimated = !animated.empty();
      set.emotes.insert_or_assign(std::string(name),
                                  Emote{.code = std::string(name),
                                        .url = isAnimated ? std::move(animated) : still,
                                        .staticUrl = still,
                                        .source = "FFZ",
                                        .animated = isAnimated});
    }
  }
  return true;
}

std::map<std::string, Badge> ffzRoleBadges(const json::value& answer) {
  std::map<std::string, Badge> out;
  jsonView v;
  const json::object* room = v.object(v.object(&answer), "room");
  for (auto [role, key, title] :
       {std::tuple{"moderator", "mod_urls", "Moderator"}, std::tuple{"vip", "vip_badge", "VIP"}}) {
    const json::object* sizes = v.object(room, key);
    // Each role takes the first size among 2, 1 and 4 whose address fits kMaxImageBytes, has no
    // break character and passes safeImage.
    for (std::string_view size : {"2", "1", "4"}) {
      std::string_view address = v.text(sizes, size);
      if (address.empty() || address.size() > kMaxImageBytes || hasBreak(address)) continue;
      std::string safe = safeImage(address);
      if (safe.empty()) continue;
      out[role] = {.url = std::move(safe),
                   .title = title,
                   .description = fmt::format("FFZ artwork for native Twitch {} badge", role)};
      break;
    }
  }
  // A type problem anywhere discards both roles, even one already found.
  if (!v.ok) return {};
  return out;
}

bool addFfzAnimated(EmoteSet& set, const json::value& emotes) {
  jsonView v;
  const json::array* list = v.array(&emotes);
  if (!v.ok) return false;
  if (list == nullptr) return true;
  // Matches are gathered and applied only after every entry has been read, so a failing answer
  // leaves the set unchanged.
  struct found {
    std::string code, url;
  };
  std::vector<found> moving;
  for (const json::value& item : *list) {
    const json::object* e = v.object(&item);
    std::string_view code = v.text(e, "code");
    bool animated = v.flag(e, "animated");
    const json::object* images = v.object(e, "images");
    std::string_view two = v.text(images, "2x");
    std::string_view one = v.text(images, "1x");
    if (!v.ok) return false;
    if (!animated) continue;
    std::string url = safeImage(first({two, one}));
    if (!url.empty()) moving.push_back({std::string(code), std::move(url)});
  }
  for (found& f : moving) {
    // operator[] creates the entry when the code is new. An existing entry keeps staticUrl and its
    // other fields; only code, url, source and animated are replaced.
    Emote& e = set.emotes[f.code];
    e.code = f.code;
    e.url = std::move(f.url);
    e.source = "FFZ animated";
    e.animated = true;
  }
  return true;
}

bool addBadges(BadgeSets& badges, const json::value& sets) {
  jsonView v;
  const json::array* list = v.array(&sets);
  if (!v.ok) return false;
  if (list == nullptr) return true;
  // Built aside and merged only once the whole answer has been read without a type problem.
  BadgeSets scratch;
  for (const json::value& item : *list) {
    const json::object* s = v.object(&item);
    std::string_view setID = v.text(s, "set_id");
    const json::array* versions = v.array(s, "versions");
    if (!v.ok) return false;
    // A set id with no versions still gets an empty entry here, and so in badges after the merge.
    auto& into = scratch[std::string(setID)];
    if (versions == nullptr) continue;
    for (const json::value& one : *versions) {
      const json::object* ver = v.object(&one);
      std::string_view id = v.text(ver, "id");
      std::string_view two = v.text(ver, "image_url_2x");
      std::string_view single = v.text(ver, "image_url_1x");
      std::string_view title = v.text(ver, "title");
      std::string_view description = v.text(ver, "description");
      if (!v.ok) return false;
      std::string url = safeImage(first({two, single}));
      if (url.empty()) continue;
      into.insert_or_assign(std::string(id), Badge{.url = std::move(url),
                                                   .title = std::string(title),
                                                   .description = std::string(description)});
    }
  }
  for (auto& [setID, versions] : scratch) {
    auto& into = badges[setID];
    // Versions already present but absent from this answer are kept.
    for (auto& [id, badge] : versions) into.insert_or_assign(id, std::move(badge));
  }
  return true;
}

bool bound(EmoteSet& set) {
  std::map<std::string, Emote, std::less<>> kept;
  bool cut = false;
  for (auto it = set.emotes.begin(); it != set.emotes.end(); ++it) {
    // cut becomes true when the limit is reached with at least one entry unchecked, even if that
    // entry would have been dropped.
    if (kept.size() == kMaxSetEmotes) {
      cut = true;
      break;
    }
    const Emote& e = it->second;
    const std::string& code = it->first;
    // Entries are taken in key order; an invalid code or an overlong url drops the entry without
    // counting it toward the limit.
    if (code.empty() || code.size() > kMaxCodeBytes || hasBreak(code)) continue;
    if (e.url.size() > kMaxImageBytes || e.staticUrl.size() > kMaxImageBytes) continue;
    // Keys arrive in ascending order, so end() is the right insertion hint.
    kept.insert(kept.end(), std::move(*it));
  }
  set.emotes = std::move(kept);
  return cut;
}

void writeEmote(core::JsonWriter& json, const Emote& e) {
  json.BeginObject().Field("code", e.code);
  // unlisted is written only when true; every other field is always written.
  if (e.unlisted) json.Field("unlisted", true);
  json.Field("url", e.url)
      .Field("staticUrl", e.staticUrl)
      .Field("source", e.source)
      .Field("animated", e.animated)
      .Field("zeroWidth", e.zeroWidth)
      .EndObject();
}

void writeBadge(core::JsonWriter& json, const Badge& b) {
  json.BeginObject()
      .Field("url", b.url)
      .Field("title", b.title)
      .Field("description", b.description)
      .EndObject();
}

}  // namespace murlow::metadata
