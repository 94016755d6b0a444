// Settings are environment variables, read once at start-up by Load. "Empty" means unset or
// set to the empty string, and an empty setting takes its default (config/defaults.hpp).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "providerservices/providers.hpp"

namespace murlow::config {

// Addresses of outside services.
struct Endpoints {
  std::string TwitchIRC{};
  std::string TwitchAuthorize{};
  std::string TwitchToken{};
  std::string TwitchDevice{};
  std::string TwitchValidate{};
  std::string TwitchHelix{};
  std::string TwitchEventSub{};
  std::string RecentMessages{};
  std::string SevenTV{};
  std::string BTTV{};
  std::string FFZ{};
  std::string IVR{};
  std::string DecAPI{};
  std::string StreamElements{};  // set but empty: usage counts are off
  std::string CosmeticsFFZ{};
  std::string CosmeticsChatterino{};
  std::string YouTubeOEmbed{};
  std::string Reddit{};
  std::string ImgurImage{};
  std::string GitHubAPI{};
  std::string Gitea{};
  std::string HackerNews{};
  std::string HackerNewsIcon{};
  std::string FxTwitter{};
  std::string NitterStatus{};
};

struct Settings {
  std::string EnvFile{};
  std::string Assets{};
  std::string Address{};
  // Already the smaller of the workspace setting and ChatSubscriptions.
  int WorkspaceChannels = 0;
  int ChatSubscriptions = 0;
  std::vector<providerservices::Provider> ProviderServices{};
  bool PublicClient = false;
  std::string ClientID{};
  std::string ClientSecret{};
  std::string PublicURL{};
  std::string UploadDir{};
  std::string CosmeticProviders{};
  std::string SyncDir{};
  std::string IRCConfig{};
  std::string GiphyAPIKey{};
  Endpoints Endpoint{};
  std::chrono::seconds ReadHeaderTimeout{};
  std::chrono::seconds IdleTimeout{};
  std::chrono::seconds ShutdownLimit{};
};

// Completes the environment from the environment file, then reads and checks every setting
// in start-up order; the first failure is the error: the environment file's, "frontend build
// missing; ..." when the assets directory has no index.html, Int's, or Parse's of the
// provider list.
core::Result<Settings> Load();

// The integer in variable `name`, or `fallback` when it is empty. Anything but a plain
// decimal number in [low, high] is an error naming the variable and the range.
core::Result<int> Int(std::string_view name, int fallback, int low, int high);

// The variable's value, or `fallback` when it is empty.
std::string Get(std::string_view name, std::string_view fallback);
// The variable's value when it is set, even to the empty string; `fallback` when unset.
std::string GetSet(std::string_view name, std::string_view fallback);

}  // namespace murlow::config
