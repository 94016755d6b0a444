// The test seam of the account service: its own tests reach the steps behind the routes
// through here. Nothing outside the service's tests includes this header.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "auth/internal.hpp"
#include "auth/service.hpp"

namespace murlow::auth {

struct ServiceTesting {
  static const Config& config(const Service& s) { return s.cfg_; }
  // The configured origin, without a trailing "/".
  static const std::string& origin(const Service& s) { return s.origin_; }
  static std::size_t sessionCount(const Service& s) { return s.sessions_.size(); }
  static std::size_t pendingCount(const Service& s) { return s.pending_.size(); }

  static std::shared_ptr<Session> lookup(Service& s, const net::Request& r) { return s.lookup(r); }
  static Task<bool> check(Service& s, const core::Scope& scope, Session& session, Time now) {
    return s.check(scope, session, now);
  }
  static Task<HelixAnswer> helix(Service& s, const core::Scope& scope, Session& session,
                                 std::string method, std::string path,
                                 std::optional<std::string> body = std::nullopt) {
    return s.helix(scope, session, std::move(method), std::move(path), std::move(body));
  }
  static Task<bool> establishSession(Service& s, net::ResponseWriter& w, const net::Request& r,
                                     Tokens tokens, Identity identity) {
    return s.establishSession(w, r, std::move(tokens), std::move(identity));
  }
  static Task<void> maintain(Service& s, Time now) { return s.maintain(now); }
  // Personal chat's fixed waits (watch, welcome, action), for tests to shorten.
  static auto& personalTimes(Service& s) { return s.personalTimes_; }
  static std::size_t personalSlotsFree(const Service& s) { return s.ircSlots_.Available(); }
  // Private moderation hubs: attach a view without a stream, and count the live hubs.
  using privateAttach = Service::privateAttach;
  static core::Result<Service::privateAttach> privateHub(
      Service& s, const std::shared_ptr<Session>& session, const std::string& account,
      const std::string& channel, const std::string& broadcaster, privatefeed::Kind kind) {
    return s.privateHubKindFor(session, account, channel, broadcaster, kind);
  }
  static std::size_t privateHubs(const Service& s) {
    return s.autoModHubs_.size() + s.suspiciousHubs_.size() + s.userHoldHubs_.size() +
           s.chatContextHubs_.size();
  }
};

}  // namespace murlow::auth
