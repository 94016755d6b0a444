/*
 * Tests configuration reading. Int parses a bounded decimal variable with a fallback, Get treats
 * an empty value as unset, GetSet keeps an empty value as a value, and Load assembles the full
 * settings from the environment, an environment file and an assets directory. LoadTest clears
 * every setting, points the environment file at a missing path and creates an assets directory
 * holding index.html, so Load succeeds on defaults alone. Failures are checked by exact error
 * text.
 */
#include "config/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "config/defaults.hpp"
#include "config/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace murlow::config {
namespace {

using test::ScopedEnv;

// The variable set by every Int, Get and GetSet case; Int's refusal message begins with this name.
constexpr const char* kVar = "MURLOW_TEST_SETTING";

// Int accepts an optional sign and leading zeros, and returns the fallback 12 when the variable is
// unset or empty. Surrounding spaces, separators, hex, a bare sign, out-of-range values and values
// that overflow are all refused with one message naming the bounds.
TEST(IntTest, AcceptsOnlyPlainDecimalsInRange) {
  struct Case {
    std::optional<std::string> value;
    int low, high;
    std::optional<int> want;  // nullopt: refused
  };
  const Case cases[] = {
      {std::nullopt, 1, 24, 12},  // unset: fallback
      {"", 1, 24, 12},            // empty counts as unset
      {"24", 1, 24, 24},
      {"1", 1, 24, 1},
      {"+12", 1, 24, 12},
      {"012", 1, 24, 12},
      {"-5", -5, 5, -5},
      {"0", 1, 24, std::nullopt},
      {"25", 1, 24, std::nullopt},
      {" 12", 1, 24, std::nullopt},
      {"12 ", 1, 24, std::nullopt},
      {"abc", 1, 24, std::nullopt},
      {"+", 1, 24, std::nullopt},
      {"+-1", -5, 5, std::nullopt},
      {"1_0", 1, 24, std::nullopt},
      {"0x10", 1, 24, std::nullopt},
      {"99999999999999999999", 1, 24, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Declared inside the loop, so each case's value is undone before the next case sets its own.
    ScopedEnv env(kVar, c.value);
    core::Result<int> got = Int(kVar, 12, c.low, c.high);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                fmt::format("MURLOW_TEST_SETTING must be an integer from {} to {}", c.low, c.high));
    }
  }
}

// Get returns the fallback for an unset or empty variable and otherwise returns the value
// unchanged.
TEST(GetTest, EmptyMeansUnset) {
  {
    ScopedEnv env(kVar, std::nullopt);
    EXPECT_EQ(Get(kVar, "127.0.0.1:8080"), "127.0.0.1:8080");
  }
  {
    ScopedEnv env(kVar, "");
    EXPECT_EQ(Get(kVar, "web/dist"), "web/dist");
  }
  {
    ScopedEnv env(kVar, "ws://127.0.0.1:9/");
    EXPECT_EQ(Get(kVar, "wss://example.invalid"), "ws://127.0.0.1:9/");
  }
}

// Usage counts can be turned off, so an empty value there is a value of its own.
TEST(GetSetTest, EmptyIsAValue) {
  {
    ScopedEnv env(kVar, std::nullopt);
    EXPECT_EQ(GetSet(kVar, "https://example.invalid"), "https://example.invalid");
  }
  {
    ScopedEnv env(kVar, "");
    EXPECT_EQ(GetSet(kVar, "https://example.invalid"), "");
  }
}

// Load on a clean environment: every setting unset, an environment file that does not exist
// and an assets directory with its index.html.
class LoadTest : public ::testing::Test {
 protected:
  // Every variable Load reads is cleared, so the surrounding shell cannot leak in. index.html is
  // written before MURLOW_ASSETS points at the directory, which lets the assets check pass. The
  // environment file is given a path that does not exist, and a missing file loads as success.
  void SetUp() override {
    for (const char* name :
         {"MURLOW_ASSETS", "MURLOW_ADDR", "MURLOW_WORKSPACE_CHANNELS", "MURLOW_CHAT_SUBSCRIPTIONS",
          "MURLOW_PROVIDER_SERVICES", "TWITCH_PUBLIC_CLIENT", "TWITCH_CLIENT_ID",
          "TWITCH_CLIENT_SECRET", "MURLOW_PUBLIC_URL", "MURLOW_UPLOAD_DIR",
          "MURLOW_COSMETIC_PROVIDERS", "MURLOW_SYNC_DIR", "MURLOW_IRC_CONFIG", "GIPHY_API_KEY",
          "MURLOW_TWITCH_IRC_URL", "MURLOW_RECENT_MESSAGES_URL", "MURLOW_SEVENTV_URL",
          "MURLOW_STREAMELEMENTS_URL"}) {
      Set(name, std::nullopt);
    }
    std::ofstream(dir_ / "index.html") << "<!doctype html>";
    Set("MURLOW_ASSETS", dir_.path());
    Set("MURLOW_ENV_FILE", dir_ / "missing.env");
  }
  void TearDown() override {
    while (!guards_.empty()) guards_.pop_back();
  }

  // Guards are undone newest first in TearDown. When one name is set twice, the earliest saved
  // value is the one restored last.
  void Set(const std::string& name, std::optional<std::string> value) {
    guards_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  testing::TempDir dir_{"murlow-settings"};
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// With nothing set, each setting takes its default, and the upload directory is empty.
TEST_F(LoadTest, EmptySettingsTakeTheirDefaults) {
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Address, "127.0.0.1:8080");
  EXPECT_EQ(s->WorkspaceChannels, 12);
  EXPECT_EQ(s->ChatSubscriptions, 96);
  EXPECT_TRUE(s->ProviderServices.empty());
  EXPECT_FALSE(s->PublicClient);
  EXPECT_EQ(s->PublicURL, "https://murlow.app");
  EXPECT_EQ(s->UploadDir, "");
  EXPECT_EQ(s->Endpoint.TwitchIRC, "wss://irc-ws.chat.twitch.tv:443");
  EXPECT_EQ(s->Endpoint.RecentMessages,
            "https://recent-messages.robotty.de/api/v2/recent-messages/");
  EXPECT_EQ(s->Endpoint.SevenTV, "https://7tv.io/v3");
  EXPECT_EQ(s->Endpoint.StreamElements, "https://api.streamelements.com/kappa/v2/chatstats");
  EXPECT_EQ(s->ReadHeaderTimeout, std::chrono::seconds(5));
  EXPECT_EQ(s->IdleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(s->ShutdownLimit, std::chrono::seconds(10));
}

// The file supplies the IRC URL and the subscription count, but the process's SEVENTV value wins
// over the file's. Workspace channels asks for 24 and is lowered to the subscription count of 5.
// The provider list is split at the comma and trimmed into two entries.
TEST_F(LoadTest, SettingsFromTheEnvironmentAndItsFile) {
  std::ofstream(dir_ / "murlow.env") << "MURLOW_TWITCH_IRC_URL=ws://127.0.0.1:9/\n"
                                        "MURLOW_CHAT_SUBSCRIPTIONS=5\n"
                                        "MURLOW_SEVENTV_URL=http://file.invalid/\n";
  Set("MURLOW_ENV_FILE", dir_ / "murlow.env");
  Set("MURLOW_WORKSPACE_CHANNELS", "24");
  Set("MURLOW_SEVENTV_URL", "http://127.0.0.1:10/");
  Set("MURLOW_PROVIDER_SERVICES", "7TV, BTTV");
  Set("MURLOW_PUBLIC_URL", "http://127.0.0.1:8080");
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Endpoint.TwitchIRC, "ws://127.0.0.1:9/");
  EXPECT_EQ(s->Endpoint.SevenTV, "http://127.0.0.1:10/");  // the process's value wins
  EXPECT_EQ(s->WorkspaceChannels, 5);                      // capped by the subscriptions
  EXPECT_EQ(s->ChatSubscriptions, 5);
  EXPECT_EQ(s->ProviderServices, (std::vector<providerservices::Provider>{"7TV", "BTTV"}));
  EXPECT_EQ(s->PublicURL, "http://127.0.0.1:8080");
}

// Only the exact lower-case "true" turns the public client on. Other casings, "1" or a leading
// space give false rather than an error.
TEST_F(LoadTest, PublicClientNeedsExactlyTrue) {
  for (auto [value, want] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"TRUE", false}, {"True", false}, {"1", false}, {" true", false}}) {
    Set("TWITCH_PUBLIC_CLIENT", value);
    auto s = Load();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->PublicClient, want) << value;
  }
}

// Each case breaks several settings at once, and the expected error is the one from the step Load
// reaches first. The order is: environment file, then frontend assets, then workspace channels,
// then subscriptions, then provider services. So a bad file with missing assets reports the file,
// and 25 workspace channels with 97 subscriptions reports the channels.
TEST_F(LoadTest, FirstFailingStepDecides) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string error;
  };
  const std::string frontend = "frontend build missing; run npm ci && npm run build in rebuild/web";
  std::ofstream(dir_ / "bad.env") << "1BAD=x\n";
  const std::vector<Case> cases = {
      {{{"MURLOW_ENV_FILE", dir_ / "bad.env"}, {"MURLOW_ASSETS", dir_ / "none"}},
       "invalid environment file entry"},
      {{{"MURLOW_ASSETS", dir_ / "none"}, {"MURLOW_WORKSPACE_CHANNELS", "0"}}, frontend},
      {{{"MURLOW_WORKSPACE_CHANNELS", "25"}, {"MURLOW_CHAT_SUBSCRIPTIONS", "97"}},
       "MURLOW_WORKSPACE_CHANNELS must be an integer from 1 to 24"},
      {{{"MURLOW_CHAT_SUBSCRIPTIONS", "97"}, {"MURLOW_PROVIDER_SERVICES", "bttv"}},
       "MURLOW_CHAT_SUBSCRIPTIONS must be an integer from 1 to 96"},
      {{{"MURLOW_PROVIDER_SERVICES", "BTTV,"}},
       "invalid optional provider services; use unique BTTV and/or 7TV"},
  };
  for (const Case& c : cases) {
    // The guard count is recorded here so this case's settings can be popped afterwards, putting
    // back the fixture's values before the next case runs.
    const std::size_t mark = guards_.size();
    for (const auto& [name, value] : c.settings) Set(name, value);
    auto s = Load();
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Text(), c.error);
    while (guards_.size() > mark) guards_.pop_back();
  }
}

}  // namespace
}  // namespace murlow::config
