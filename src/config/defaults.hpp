// Every default and range of the process's settings, in one place. Packages take plain
// values in their Config; start-up fills them from here through Settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace murlow::config {

inline constexpr std::string_view kDefaultEnvFile = "../.env";
inline constexpr std::string_view kDefaultAssets = "web/dist";
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:8080";
inline constexpr std::string_view kDefaultPublicURL = "https://murlow.app";

inline constexpr int kDefaultWorkspaceChannels = 12;
inline constexpr int kMinWorkspaceChannels = 1;
inline constexpr int kMaxWorkspaceChannels = 24;
inline constexpr int kDefaultChatSubscriptions = 96;
inline constexpr int kMinChatSubscriptions = 1;
inline constexpr int kMaxChatSubscriptions = 96;

// The HTTP listener: no overall read or write limit, so sockets and event streams stay open.
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kShutdownLimit{10};

// The upload store's fixed limits.
inline constexpr std::int64_t kUploadMaxBytes = 5 * 1024 * 1024;
inline constexpr std::int64_t kUploadMaxPixels = 16'000'000;
inline constexpr std::int64_t kUploadTotalBytes = 256 * 1024 * 1024;
inline constexpr std::int64_t kUploadAccountBytes = 32 * 1024 * 1024;
inline constexpr std::chrono::hours kUploadRetention{7 * 24};

// IRC relay: a browser's lease and how often it is checked; how long a network may stay
// silent before its first PING or PONG, and after one.
inline constexpr std::chrono::seconds kIRCLease{30};
inline constexpr std::chrono::seconds kIRCSweepEvery{5};
inline constexpr std::chrono::seconds kIRCWelcome{30};
inline constexpr std::chrono::seconds kIRCIdle{300};

// Outside services; each is also a setting so it can be pointed elsewhere.
inline constexpr std::string_view kDefaultTwitchIRCURL = "wss://irc-ws.chat.twitch.tv:443";
inline constexpr std::string_view kDefaultTwitchAuthorizeURL =
    "https://id.twitch.tv/oauth2/authorize";
inline constexpr std::string_view kDefaultTwitchTokenURL = "https://id.twitch.tv/oauth2/token";
inline constexpr std::string_view kDefaultTwitchDeviceURL = "https://id.twitch.tv/oauth2/device";
inline constexpr std::string_view kDefaultTwitchValidateURL =
    "https://id.twitch.tv/oauth2/validate";
inline constexpr std::string_view kDefaultTwitchHelixURL = "https://api.twitch.tv/helix";
inline constexpr std::string_view kDefaultTwitchEventSubURL = "wss://eventsub.wss.twitch.tv/ws";
inline constexpr std::string_view kDefaultRecentMessagesURL =
    "https://recent-messages.robotty.de/api/v2/recent-messages/";
inline constexpr std::string_view kDefaultSevenTVURL = "https://7tv.io/v3";
inline constexpr std::string_view kDefaultBTTVURL = "https://api.betterttv.net/3/cached";
inline constexpr std::string_view kDefaultFFZURL = "https://api.frankerfacez.com/v1";
inline constexpr std::string_view kDefaultIVRURL = "https://api.ivr.fi/v2/twitch";
inline constexpr std::string_view kDefaultDecAPIURL = "https://decapi.me/twitch";
inline constexpr std::string_view kDefaultStreamElementsURL =
    "https://api.streamelements.com/kappa/v2/chatstats";
inline constexpr std::string_view kDefaultCosmeticsFFZURL =
    "https://api.frankerfacez.com/v1/badges/ids";
inline constexpr std::string_view kDefaultCosmeticsChatterinoURL =
    "https://api.chatterino.com/badges";
// Link preview providers. Every request to them passes the public destination guard.
inline constexpr std::string_view kDefaultYouTubeOEmbedURL = "https://www.youtube.com/oembed";
inline constexpr std::string_view kDefaultRedditURL = "https://www.reddit.com";
inline constexpr std::string_view kDefaultImgurImageURL = "https://i.imgur.com";
inline constexpr std::string_view kDefaultGitHubAPIURL = "https://api.github.com";
inline constexpr std::string_view kDefaultGiteaURL = "https://gitea.com";
inline constexpr std::string_view kDefaultHackerNewsURL = "https://hacker-news.firebaseio.com";
inline constexpr std::string_view kDefaultHackerNewsIconURL =
    "https://news.ycombinator.com/y18.svg";
inline constexpr std::string_view kDefaultFxTwitterURL = "https://api.fxtwitter.com";
inline constexpr std::string_view kDefaultNitterStatusURL = "https://status.d420.de/";
// Named in the User-Agent of preview requests to sites' APIs, so they know whom to ask.
inline constexpr std::string_view kPreviewContactURL = "https://murlow.app";

}  // namespace murlow::config
