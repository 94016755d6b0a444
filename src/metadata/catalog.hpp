// The emote and badge records of a channel's catalog and the builders that fill them from the
// providers' answers. Each builder reads one decoded answer, keeps only what passes its checks
// and answers false when the answer does not have the provider's shape.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"

namespace murlow::metadata {

// Image hosts of the providers whose answers carry IDs rather than addresses.
inline constexpr std::string_view kSevenTVImages = "https://cdn.7tv.app";
inline constexpr std::string_view kBTTVImages = "https://cdn.betterttv.net";
inline constexpr std::string_view kTwitchImages = "https://static-cdn.jtvnw.net";

inline constexpr std::size_t kMaxSetEmotes = 2048;
inline constexpr std::size_t kMaxCodeBytes = 100;
inline constexpr std::size_t kMaxImageBytes = 2048;

struct Badge {
  std::string url;
  std::string title;
  std::string description;
};

struct Emote {
  std::string code{};
  bool unlisted = false;
  std::string url{};
  std::string staticUrl{};
  std::string source{};
  bool animated = false;
  bool zeroWidth = false;
};

struct EmoteSet {
  std::string provider;
  std::string scope;
  std::map<std::string, Emote, std::less<>> emotes{};
};

// Badge set ID to version ID to badge.
using BadgeSets = std::map<std::string, std::map<std::string, Badge, std::less<>>, std::less<>>;

// An https image address in normal form, or "" for anything else ("//host/x" counts as https).
std::string safeImage(std::string_view address);
// The first text that is not empty, or "".
std::string_view first(std::initializer_list<std::string_view> texts);

// Provider identifiers (emote, set and user IDs): 1 to 100 of [a-zA-Z0-9_-].
bool providerID(std::string_view id);
// Twitch logins: 1 to 25 of [a-z0-9_].
bool channelLogin(std::string_view login);
bool allDigits(std::string_view s);

// `emotes`: 7TV's list of emote entries.
bool add7(EmoteSet& set, const boost::json::value& emotes);
// `emotes`: BTTV's list of emotes.
bool addB(EmoteSet& set, const boost::json::value& emotes);
// `answer`: an FFZ set or room answer.
bool addF(EmoteSet& set, const boost::json::value& answer);
// FFZ's moderator and VIP artwork from an FFZ room answer, by role.
std::map<std::string, Badge> ffzRoleBadges(const boost::json::value& answer);
// FFZ's animated emotes from BTTV's mirror, laid over `set`.
bool addFfzAnimated(EmoteSet& set, const boost::json::value& emotes);
// IVR's badge sets; later calls replace versions of earlier ones.
bool addBadges(BadgeSets& badges, const boost::json::value& sets);

// Keeps at most 2048 of the set's emotes (codes in byte order) that have a usable code and
// addresses; answers whether any were cut off.
bool bound(EmoteSet& set);

void writeEmote(core::JsonWriter& json, const Emote& e);
void writeBadge(core::JsonWriter& json, const Badge& b);

}  // namespace murlow::metadata
