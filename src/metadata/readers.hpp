// Readers of single provider answers: a Helix video list, StreamElements' usage statistics,
// Helix's emote lists, the lookup service's user. Each validates and bounds every field it
// passes on; an answer of the wrong shape is an error, never used in part.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json_reader.hpp"
#include "metadata/catalog.hpp"
#include "metadata/records.hpp"
#include "metadata/service.hpp"

namespace murlow::metadata {

inline const core::Error ErrInvalidVodResponse{"invalid VOD response"};
inline const core::Error ErrInvalidVodTiming{"invalid VOD timing"};
inline const core::Error ErrInvalidVodDuration{"invalid VOD duration"};
inline const core::Error ErrInvalidUsageData{"invalid usage data"};
inline const core::Error ErrInvalidUsageEntries{"invalid usage entries"};
inline const core::Error ErrInvalidNativeCatalog{"invalid native catalog"};
inline const core::Error ErrNativeCatalogTooLarge{"native catalog too large"};
inline const core::Error ErrInvalidProfileData{"invalid profile data"};

// The deepest provider answer read (a 7TV emote's image files) with room to spare.
inline constexpr core::JsonLimits kAnswerLimits{.max_bytes = kMaxAnswerBytes, .max_depth = 32};

inline constexpr std::string_view kTwitchVideos = "https://www.twitch.tv/videos/";

// Parses "2026-01-02T03:04:05Z", fractional seconds and numeric offsets allowed.
std::optional<core::Clock::TimePoint> parseTime(std::string_view text);
// UTC, whole seconds: "2026-01-02T03:04:05Z".
std::string formatTime(core::Clock::TimePoint t);
struct durationParts {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
};
// "1h2m3s", each part optional (up to 3, 2 and 2 digits); nothing for another form.
std::optional<durationParts> parseDuration(std::string_view text);

// The first video of a Helix video answer, when it is an archive of `userID` with a
// plausible start and length; nothing when the answer lists no video.
core::Result<std::optional<Vod>> parseVod(std::string_view bytes, std::string_view userID,
                                          core::Clock::TimePoint now);
// Emote code to summed use count.
using usageCounts = std::map<std::string, std::int64_t, std::less<>>;
core::Result<usageCounts> parseUsage(std::string_view bytes);
// Helix's emote list into `set`.
core::Result<void> addTwitch(EmoteSet& set, std::string_view bytes);
// The user ID of the lookup service's answer (a list whose first user counts, or one user);
// nothing when the answer has neither shape.
std::optional<std::string> lookupUserID(std::string_view bytes);
// The ID of Helix's user `login` when the answer lists exactly that user with a usable ID,
// else "".
std::string helixUserID(std::string_view bytes, std::string_view login);
// The lookup service's user `login` as a profile card.
core::Result<Profile> parseProfile(std::string_view bytes, std::string_view login,
                                   core::Clock::TimePoint now);

}  // namespace murlow::metadata
