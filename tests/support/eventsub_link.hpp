// A connection the code under test made through the fake EventSub, with both of its ends.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "support/fake_eventsub.hpp"

namespace murlow::testing {

// `near` is what the code under test holds (its EventSub connection, or a view whose hub made
// one); `far` is the fake's session of that connection.
template <class Near>
struct EventSubLink {
  std::optional<Near> near;
  std::shared_ptr<FakeEventSub::Session> far;
  explicit operator bool() const { return near.has_value() && far != nullptr; }
};

// Once `made` succeeded, waits within `scope` for its connection to reach the fake; an empty
// link when either step failed.
template <class Near>
Task<EventSubLink<Near>> Linked(FakeEventSub& fake, const core::Scope& scope,
                                core::Result<Near> made) {
  EventSubLink<Near> link;
  if (!made) co_return link;
  link.far = co_await fake.Next(scope);
  if (link.far) link.near.emplace(std::move(*made));
  co_return link;
}

}  // namespace murlow::testing
