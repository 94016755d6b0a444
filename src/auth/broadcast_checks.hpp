// The strict readers behind the broadcaster and moderator tools: the request shapes those
// routes accept and every Twitch answer they show or trust. Pure functions of their input, so
// tests and fuzz targets reach them without Twitch; an answer that fails is unavailable as a
// whole, never used in part.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/poll_input.hpp"
#include "core/error.hpp"

namespace murlow::auth {

using TwitchTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2006-01-02T15:04:05Z", with optional fractional seconds and a "Z" or "±hh:mm" offset.
std::optional<TwitchTime> parseTwitchTime(std::string_view s);
inline bool rfc3339(std::string_view s) {
  return parseTwitchTime(s).has_value();
}
// The time in UTC to the second: "2006-01-02T15:04:05Z".
std::string formatUTC(TwitchTime t);

// Equal after simple case folding (Latin, Greek and Cyrillic letters; other characters as
// they are). Invalid UTF-8 never equals anything.
bool foldEqual(std::string_view a, std::string_view b);
// An opaque page cursor: at most 512 bytes, no control character; empty allowed.
bool validCursor(std::string_view s);
// Valid UTF-8 of at most `limit` code points without control characters; empty allowed.
bool discoveryText(std::string_view s, std::size_t limit);

// Twitch's public clip pages are this base followed by the clip ID.
inline constexpr std::string_view kClipPageBase = "https://clips.twitch.tv/";
// `raw` when it is exactly the edit page of clip `id` on the clip host, normalised; else "".
std::string clipEditURL(std::string_view raw, std::string_view id);

struct categoryOption {
  std::string id;
  std::string name;
};
// A category search or a game read: at most 20 entries with unique positive IDs and bounded
// names. The error is the text the browser is shown.
core::Result<std::vector<categoryOption>> decodeCategories(std::string_view body);

// One poll or prediction as Twitch listed it: what the routes compare, and `shown`, the
// checked members the browser gets (Twitch's own keys).
struct providerItem {
  std::string id;
  std::string status;
  std::string title;
  std::vector<std::string> optionIDs;
  std::vector<std::string> optionTitles;
  std::int64_t duration = 0;  // a poll's duration or a prediction's window
  bool pointsEnabled = false;
  std::int64_t pointsPerVote = 0;
  std::string winner;  // a prediction's winning outcome ID
  boost::json::object shown;
};

enum class pollKind { kPoll, kPrediction };

// Twitch's list of `account`'s polls (or predictions), at most `max` entries.
core::Result<std::vector<providerItem>> decodePolls(std::string_view body, std::string_view account,
                                                    std::size_t max);
core::Result<std::vector<providerItem>> decodePredictions(std::string_view body,
                                                          std::string_view account,
                                                          std::size_t max);

// The action body of `kind`: one JSON object with only that kind's keys.
std::optional<pollInput> decodePollInput(std::string_view body, pollKind kind);
bool validPollInput(const pollInput& in);
bool validPredictionInput(const pollInput& in);

enum class discoveryKind { kFollowed, kLive, kChatters };

struct discoveryItem {
  std::string id;
  std::string login;
  std::string name;
  std::string title;
  std::string category;
  std::int64_t viewers = 0;
};

struct discoveryPage {
  std::vector<discoveryItem> items;
  std::string after;
  std::int64_t total = 0;
};

std::optional<discoveryPage> decodeDiscovery(std::string_view body, discoveryKind kind);

struct accountEmote {
  std::string code;
  std::string url;
  std::string staticUrl;
  bool animated = false;
};

struct emotePage {
  std::vector<accountEmote> emotes;
  std::string after;
};

// Twitch's emote images are this base followed by the emote ID and "/".
inline constexpr std::string_view kEmoteImageBase = "https://static-cdn.jtvnw.net/emoticons/v2/";
// The usable emotes of one page; entries of another shape are left out.
std::optional<emotePage> decodeEmotes(std::string_view body);

// One page of the account's moderated channels: their IDs in order (the first non-numeric
// one ends the list and sets `malformed`) and the next cursor.
struct membershipPage {
  std::vector<std::string> ids;
  bool malformed = false;
  std::string cursor;
};
std::optional<membershipPage> decodeMembership(std::string_view body);

// The usable chat settings of `channelID`; empty when the answer is not that channel's.
boost::json::object decodeChatSettings(std::string_view body, std::string_view channelID);

}  // namespace murlow::auth
