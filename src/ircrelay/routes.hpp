// The relay's routes: discovery, the account's networks, the session snapshot and the
// actions (connect, send, join, part, disconnect). Snapshots and actions share a few request
// slots taken without waiting. Package-internal.
#pragma once

#include <optional>
#include <string>
#include <utility>  // core/token_pool.hpp leans on it

#include "core/token_pool.hpp"
#include "ircrelay/relay.hpp"

namespace murlow::ircrelay {

// One decoded action body; absent members are empty.
struct actionBody {
  std::string kind;
  std::string network;
  std::string requestID;
  std::string epoch;
  std::string target;
  std::string text;
};

inline constexpr std::size_t kMaxActionBytes = 4096;

// The body as one action object with no unknown members; nothing for anything else.
std::optional<actionBody> decodeAction(std::string_view body);

class Service::routes {
 public:
  explicit routes(Service& relay) : relay_(relay) {}
  void Register(net::Router& mux, net::Authorize authorize);

 private:
  Task<void> config(net::ResponseWriter& w, net::Request& r);
  Task<void> networks(net::ResponseWriter& w, net::Request& r);
  Task<void> snapshot(net::ResponseWriter& w, net::Request& r);
  Task<void> action(net::ResponseWriter& w, net::Request& r);
  // Runs one decoded action; the reply body, or the refusal's text.
  Task<core::Result<std::string>> perform(net::Request& r, const std::string& account,
                                          const actionBody& a);

  Service& relay_;
  net::Authorize authorize_;
  core::TokenPool slots_{8};
};

}  // namespace murlow::ircrelay
