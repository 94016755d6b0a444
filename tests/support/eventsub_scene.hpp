// Client pages in headless Chromium whose account streams come over EventSub: the fake Twitch
// for sign-in and Helix and the fake EventSub WebSocket, both on the test's loop, behind the
// built binary serving the bundled client. For whole-process tests only (they name the binary).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/client_harness.hpp"
#include "support/fake_eventsub.hpp"
#include "support/fake_twitch_api.hpp"

namespace murlow::testing {

struct EventSubScene {
  explicit EventSubScene(const Executor& executor) : api(executor), eventsub(executor) {}
  Task<void> Close() {
    co_await eventsub.Close();
    co_await api.Close();
  }

  FakeTwitchApi api;
  FakeEventSub eventsub;
};

// Skipped where Chromium is not installed.
class EventSubPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  }

  // Runs `body` once the server started with its account settings and EventSub pointed at the
  // fakes, which `setup` prepared.
  void Run(std::function<void(EventSubScene&)> setup,
           std::function<Task<void>(const core::Scope&, EventSubScene&)> body) {
    harness_.InChat<EventSubScene>(
        [&](EventSubScene& scene) {
          setup(scene);
          auto all = harness_.Accounts(scene.api);
          all["MURLOW_TWITCH_EVENTSUB_URL"] = scene.eventsub.Url();
          return all;
        },
        [&](const core::Scope& scope, FakeTwitchChat&, EventSubScene& scene) {
          return body(scope, scene);
        });
  }

  ClientHarness harness_{MURLOW_BINARY, MURLOW_SOURCE_DIR "/web/dist"};
};

}  // namespace murlow::testing
