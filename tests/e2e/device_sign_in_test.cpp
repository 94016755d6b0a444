// Device sign-in through the built binary in public-client mode: headless Chromium opens the
// sign-in link, the page shows Twitch's code and polls on its own, the fake identity approves
// after two pending answers, and the page lands back in chat signed in.
#include <gtest/gtest.h>

#include "support/headless_browser.hpp"
#include "support/loop.hpp"
#include "support/page_wait.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {
namespace {

using namespace std::chrono_literals;

TEST(DeviceSignIn, APublicClientSignsInThroughTheDevicePage) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no Chromium";
  TempDir dir{"murlow-device"};
  TwitchOnThread twitch;
  std::string deviceURL;
  twitch.With([&](FakeTwitchApi& api) {
    api.SetDeviceFlow({.id = "2002", .login = "streamer"}, 2);
    deviceURL = api.DeviceURL();
  });
  std::string address;
  auto process = StartServer(MURLOW_BINARY, dir, twitch, address,
                             {{"TWITCH_PUBLIC_CLIENT", "true"},
                              {"TWITCH_CLIENT_SECRET", ""},
                              {"MURLOW_TWITCH_DEVICE_URL", deviceURL}});
  ASSERT_TRUE(process);
  auto browser = HeadlessBrowser::Start(30s);
  ASSERT_TRUE(browser);

  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(90s);
    auto page = co_await BrowserPage::Open(scope, browser->DevToolsURL());
    CO_ASSERT_OK(page);
    CO_ASSERT_OK(co_await page->Navigate("http://" + address + "/api/auth/login"));
    auto shown = co_await page->Evaluate(
        WhenTrue("document.getElementById('code')?.textContent === 'ABCD-EFGH' && "
                 "document.getElementById('activate').href"));
    CO_ASSERT_OK(shown);
    EXPECT_TRUE(std::string(shown->as_string()).starts_with("https://www.twitch.tv/activate"));
    // Three polls five seconds apart: two pending, then signed in and back to chat.
    // The page replaces itself, which no expression of it outlives: ask the new document.
    bool home = false;
    for (int tries = 0; tries < 120 && !home; ++tries) {
      auto where = co_await page->Evaluate("location.pathname");
      home = where && where->is_string() && where->as_string() == "/";
      if (!home) (void)co_await scope.Sleep(500ms);
    }
    CO_ASSERT(home);
    auto session = co_await page->Evaluate(
        "fetch('/api/auth/session').then((r) => r.json()).then((s) => s.login)");
    CO_ASSERT_OK(session);
    EXPECT_EQ(*session, "streamer");
    // The stand-in front end has no icon; anything else the page reports is a fault.
    for (const std::string& problem : page->Problems()) {
      EXPECT_NE(problem.find("favicon.ico"), std::string::npos) << problem;
    }
  });
  std::size_t polls = 0;
  twitch.With([&](FakeTwitchApi& api) { polls = api.Count(TwitchEndpoint::kToken); });
  EXPECT_EQ(polls, 3u);
}

}  // namespace
}  // namespace murlow::testing
