// The test seam of the view states: a state as a hub leaves it once live, for the package's
// tests, fuzz target and benchmark. Nothing else includes this header.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "privatefeed/state.hpp"

namespace murlow::privatefeed::testing {

// 2027-01-15T08:00:00Z, the time fixtures are stamped around.
inline const Time kNow{std::chrono::seconds(1'800'000'000)};
inline constexpr std::string_view kAccount = "1001";
inline constexpr std::string_view kBroadcaster = "2002";
inline constexpr std::string_view kChannel = "somechannel";
inline constexpr std::string_view kEpoch = "epoch_0123456789abcdef";

// Subscription `type` (0 or 1) of a live state is verified under this ID.
inline std::string SubscriptionID(std::size_t type) {
  return "sub_" + std::to_string(type);
}

// A state of `kind` created at `created`, live, with both subscriptions verified.
inline std::unique_ptr<State> Live(Kind kind, Time created) {
  auto s = State::New(kind, std::string(kAccount), std::string(kChannel), std::string(kBroadcaster),
                      std::string(kEpoch), created);
  s->common().active = true;
  s->common().detail = Info(kind).live;
  for (std::size_t i = 0; i < 2; ++i) {
    s->common().subscriptions.emplace(SubscriptionID(i), Info(kind).types[i]);
  }
  return s;
}

}  // namespace murlow::privatefeed::testing
