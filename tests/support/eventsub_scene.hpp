// The fakes behind a signed-in client page whose account streams come over EventSub: the fake
// Twitch for sign-in and Helix, and the fake EventSub WebSocket, both on the test's loop.
#pragma once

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

  // The harness's account settings with EventSub pointed at the fake.
  std::map<std::string, std::string> Settings(const ClientHarness& harness) const {
    auto all = harness.Accounts(api);
    all["MURLOW_TWITCH_EVENTSUB_URL"] = eventsub.Url();
    return all;
  }

  FakeTwitchApi api;
  FakeEventSub eventsub;
};

}  // namespace murlow::testing
