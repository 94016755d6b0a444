/*
 * Reads every start-up setting from the process environment, after first completing that
 * environment from the environment file. Get and GetSet are the two lookups and differ only in how
 * a variable that is set but empty is treated. Int and ParseDecimal build range-checked integers
 * on top of Get. Load runs its steps in a fixed order and returns the first error, and endpoints
 * gathers the outside service addresses in the same way, each with its default.
 */
#include "config/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "config/defaults.hpp"
#include "config/env_file.hpp"

namespace murlow::config {
namespace {

// An optional sign, then decimal digits only: no spaces, no base prefixes.
std::optional<long long> ParseDecimal(std::string_view text) {
  // from_chars accepts a leading '-' for integers but not '+', so a plus sign is stripped here by
  // hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars would take a second sign ("+-1").
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  long long n = 0;
  const char* end = text.data() + text.size();
  // The whole text must be consumed. "12x" stops at the 'x', " 12" fails at once because
  // from_chars skips no spaces, and a value beyond long long reports an error code.
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

// Every address goes through Get, so an empty one takes its default. The one exception is read
// with GetSet, where a variable that is set but empty stays empty.
Endpoints endpoints() {
  return {
      .TwitchIRC = Get("MURLOW_TWITCH_IRC_URL", kDefaultTwitchIRCURL),
      .TwitchAuthorize = Get("MURLOW_TWITCH_AUTHORIZE_URL", kDefaultTwitchAuthorizeURL),
      .TwitchToken = Get("MURLOW_TWITCH_TOKEN_URL", kDefaultTwitchTokenURL),
      .TwitchDevice = Get("MURLOW_TWITCH_DEVICE_URL", kDefaultTwitchDeviceURL),
      .TwitchValidate = Get("MURLOW_TWITCH_VALIDATE_URL", kDefaultTwitchValidateURL),
      .TwitchHelix = Get("MURLOW_TWITCH_HELIX_URL", kDefaultTwitchHelixURL),
      .TwitchEventSub = Get("MURLOW_TWITCH_EVENTSUB_URL", kDefaultTwitchEventSubURL),
      .RecentMessages = Get("MURLOW_RECENT_MESSAGES_URL", kDefaultRecentMessagesURL),
      .SevenTV = Get("MURLOW_SEVENTV_URL", kDefaultSevenTVURL),
      .BTTV = Get("MURLOW_BTTV_URL", kDefaultBTTVURL),
      .FFZ = Get("MURLOW_FFZ_URL", kDefaultFFZURL),
      .IVR = Get("MURLOW_IVR_URL", kDefaultIVRURL),
      .DecAPI = Get("MURLOW_DECAPI_URL", kDefaultDecAPIURL),
      .StreamElements = GetSet("MURLOW_STREAMELEMENTS_URL", kDefaultStreamElementsURL),
      .CosmeticsFFZ = Get("MURLOW_COSMETICS_FFZ_URL", kDefaultCosmeticsFFZURL),
      .CosmeticsChatterino = Get("MURLOW_COSMETICS_CHATTERINO_URL", kDefaultCosmeticsChatterinoURL),
      .YouTubeOEmbed = Get("MURLOW_YOUTUBE_OEMBED_URL", kDefaultYouTubeOEmbedURL),
      .Reddit = Get("MURLOW_REDDIT_URL", kDefaultRedditURL),
      .ImgurImage = Get("MURLOW_IMGUR_IMAGE_URL", kDefaultImgurImageURL),
      .GitHubAPI = Get("MURLOW_GITHUB_API_URL", kDefaultGitHubAPIURL),
      .Gitea = Get("MURLOW_GITEA_URL", kDefaultGiteaURL),
      .HackerNews = Get("MURLOW_HACKERNEWS_URL", kDefaultHackerNewsURL),
      .HackerNewsIcon = Get("MURLOW_HACKERNEWS_ICON_URL", kDefaultHackerNewsIconURL),
      .FxTwitter = Get("MURLOW_FXTWITTER_URL", kDefaultFxTwitterURL),
      .NitterStatus = Get("MURLOW_NITTER_STATUS_URL", kDefaultNitterStatusURL),
  };
}

}  // namespace

std::string Get(std::string_view name, std::string_view fallback) {
  // getenv needs a NUL-terminated name, which a string_view cannot promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::string GetSet(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string(fallback) : std::string(value);
}

core::Result<int> Int(std::string_view name, int fallback, int low, int high) {
  // The "" fallback makes empty and unset look alike. The caller's fallback is then returned as
  // given, without the range check.
  std::string text = Get(name, "");
  if (text.empty()) return fallback;
  std::optional<long long> n = ParseDecimal(text);
  // The range is tested on the long long before narrowing, so 3000000000 is refused rather than
  // wrapped. With a range of 1 to 10, "0", "11", "1.5" and "0x5" all fail.
  if (!n || *n < low || *n > high) {
    return core::Errorf("{} must be an integer from {} to {}", name, low, high);
  }
  return static_cast<int>(*n);
}

core::Result<Settings> Load() {
  Settings s;
  // The file's own location can come only from the real environment. The file must load before
  // every other Get so that its values are seen.
  s.EnvFile = Get("MURLOW_ENV_FILE", kDefaultEnvFile);
  if (auto loaded = LoadEnv(s.EnvFile); !loaded) return loaded.error();

  s.Assets = Get("MURLOW_ASSETS", kDefaultAssets);
  struct stat st {};
  if (::stat((s.Assets + "/index.html").c_str(), &st) != 0) {
    return core::Error("frontend build missing; run npm ci && npm run build in rebuild/web");
  }
  s.Address = Get("MURLOW_ADDR", kDefaultAddress);

  auto workspace = Int("MURLOW_WORKSPACE_CHANNELS", kDefaultWorkspaceChannels,
                       kMinWorkspaceChannels, kMaxWorkspaceChannels);
  if (!workspace) return workspace.error();
  auto subscriptions = Int("MURLOW_CHAT_SUBSCRIPTIONS", kDefaultChatSubscriptions,
                           kMinChatSubscriptions, kMaxChatSubscriptions);
  if (!subscriptions) return subscriptions.error();
  s.ChatSubscriptions = *subscriptions;
  // Both values are range-checked first. For example, workspace 40 and subscriptions 25 give 25
  // workspace channels.
  s.WorkspaceChannels = std::min(*workspace, *subscriptions);

  auto providers = providerservices::Parse(Get("MURLOW_PROVIDER_SERVICES", ""));
  if (!providers) return providers.error();
  s.ProviderServices = std::move(*providers);

  // Only the exact text "true" turns this on; "TRUE" or "1" leave it off.
  s.PublicClient = Get("TWITCH_PUBLIC_CLIENT", "") == "true";
  s.ClientID = Get("TWITCH_CLIENT_ID", "");
  s.ClientSecret = Get("TWITCH_CLIENT_SECRET", "");
  s.PublicURL = Get("MURLOW_PUBLIC_URL", kDefaultPublicURL);
  s.UploadDir = Get("MURLOW_UPLOAD_DIR", "");
  s.CosmeticProviders = Get("MURLOW_COSMETIC_PROVIDERS", "");
  s.SyncDir = Get("MURLOW_SYNC_DIR", "");
  s.IRCConfig = Get("MURLOW_IRC_CONFIG", "");
  s.GiphyAPIKey = Get("GIPHY_API_KEY", "");
  s.Endpoint = endpoints();
  s.ReadHeaderTimeout = kReadHeaderTimeout;
  s.IdleTimeout = kIdleTimeout;
  s.ShutdownLimit = kShutdownLimit;
  return s;
}

}  // namespace murlow::config
