// The bundled client in headless Chromium against the built server: the server on a loopback
// port picked before it starts (so its public origin can name it), with a scratch directory of
// its own, its chat pointed at the fakes, and browser tabs on its pages. Browsers close before
// the server stops. Starting the server and the browsers blocks; pages are driven on the loop.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "support/fake_recent_messages.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/headless_browser.hpp"
#include "support/loop.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {

class FakeTwitchApi;

// For a chat scene that needs no fake beyond the chat's.
struct NoFake {
  explicit NoFake(const Executor& /*executor*/) {}
  Task<void> Close() { co_return; }
};

// The chat scene of the client tests: #abc's history is one line "h1" by old_timer, older than
// every live line the tests send.
inline constexpr std::int64_t kHistoryMs = 1699999000000;
inline constexpr std::int64_t kLiveMs = 1700000000000;

// Page conditions of the chat page: the client has started; its chat socket says connected.
inline const std::string kClientReady = "document.documentElement.dataset.ready === 'true'";
inline const std::string kChatConnected =
    "document.documentElement.dataset.chatState === 'connected'";

class ClientHarness {
 public:
  // `binary` serves the client in `assets`.
  ClientHarness(std::string binary, std::string assets);
  ~ClientHarness();
  ClientHarness(const ClientHarness&) = delete;
  ClientHarness& operator=(const ClientHarness&) = delete;

  // Settings that point the server's chat at the fakes, with the scene's history.
  static std::map<std::string, std::string> ChatScene(const FakeTwitchChat& twitch,
                                                      FakeRecentMessages& recent);
  // Settings that sign in through `api` and keep sync documents and uploads in the scratch
  // directory.
  std::map<std::string, std::string> Accounts(const FakeTwitchApi& api) const;

  // The server with `settings`; false when it did not say it listens within 20 seconds.
  bool Start(const std::map<std::string, std::string>& settings);

  // Runs `body` on a fresh loop for at most `timeout` with the chat fakes and one more fake of
  // the test's (`Fake`), once the server started on the chat scene and the settings that
  // `settings` (when given) makes of that fake.
  template <class Fake = NoFake>
  void InChat(
      std::type_identity_t<std::function<std::map<std::string, std::string>(Fake&)>> settings,
      std::type_identity_t<std::function<Task<void>(const core::Scope&, FakeTwitchChat&, Fake&)>>
          body,
      std::chrono::seconds timeout = std::chrono::minutes(2)) {
    RunLoop([&](Executor ex) -> Task<void> {
      core::Scope root(ex);
      core::Scope scope = root.WithTimeout(timeout);
      FakeTwitchChat twitch(ex);
      FakeRecentMessages recent(ex);
      Fake fake(ex);
      auto all = ChatScene(twitch, recent);
      if (settings) {
        for (const auto& [k, v] : settings(fake)) all[k] = v;
      }
      if (Start(all)) {
        co_await body(scope, twitch, fake);
      } else {
        ADD_FAILURE() << "the server did not start";
      }
      scope.Cancel();
      co_await twitch.Close();
      co_await recent.Close();
      co_await fake.Close();
    });
  }

  // A tab with the server's `target` loaded. `fresh` starts a browser with a profile of its
  // own; otherwise the tab opens in the last browser started (one is started when none is).
  Task<core::Result<BrowserPage>> Open(const core::Scope& scope, std::string target,
                                       bool fresh = false);
  // Signs `page` in through the sign-in link's road; the login the client then shows.
  Task<core::Result<boost::json::value>> SignIn(BrowserPage& page);

  const std::string& Address() const { return address_; }
  const TempDir& Dir() const { return dir_; }

 private:
  std::string binary_;
  std::string assets_;
  TempDir dir_{"murlow-client"};
  std::string address_;
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<HeadlessBrowser>> browsers_;
};

}  // namespace murlow::testing
