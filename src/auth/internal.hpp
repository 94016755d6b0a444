// What the account service's source files share and its own tests read: the fixed limits and
// lifetimes, and the answers of the Twitch calls made for a user.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/receipt.hpp"
#include "auth/session.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"

namespace murlow::auth {

inline constexpr std::string_view kSessionCookie = "murlow_session";
inline constexpr std::string_view kLoginCookie = "murlow_oauth";
inline constexpr auto kSessionLifetime = std::chrono::seconds(604800);
inline constexpr auto kLoginLifetime = std::chrono::seconds(600);
inline constexpr auto kRevalidateAfter = std::chrono::minutes(30);
inline constexpr auto kMaintenanceTick = std::chrono::seconds(60);
inline constexpr std::size_t kMaxSessions = 1024;
// One account's sessions beyond this push out its oldest, so one account cannot fill the map.
inline constexpr std::size_t kMaxAccountSessions = 16;
inline constexpr std::size_t kMaxPending = 1024;
// One client's pending logins beyond this push out its oldest, so one client cannot fill the
// map.
inline constexpr std::size_t kMaxClientPending = 16;
inline constexpr std::size_t kLimitedSlots = 16;
inline constexpr auto kLimitedDeadline = std::chrono::seconds(25);
// Accounts the service's own join budget keeps pacing records for.
inline constexpr int kMaxChatAccounts = 1024;
inline constexpr std::size_t kPersonalSlots = 32;

// One answer of the Helix API for a user. `ok`: an answer arrived and was read within its
// limit; `status` is 0 when none arrived.
struct HelixAnswer {
  std::string body{};
  int status = 0;
  bool ok = false;
};

// A validation: the identity, or why not with the HTTP status (0: no answer).
struct Validation {
  core::Result<Identity> identity;
  int status = 0;
};

// Of the entries `mine` picks, how many there are and the one `order` puts first (end() when
// none): the entry that gives way when one client or account holds too many.
template <class Map, class Mine, class Order>
std::pair<std::size_t, typename Map::iterator> OldestOf(Map& entries, Mine mine, Order order) {
  std::size_t held = 0;
  auto oldest = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!mine(*it)) continue;
    ++held;
    if (oldest == entries.end() || order(*it) < order(*oldest)) oldest = it;
  }
  return {held, oldest};
}

// A login looked up through Helix: whether an answer arrived and was read, its status, and the
// user ID when the answer names exactly that login (else empty: not found).
struct userLookup {
  int status = 0;
  bool ok = false;
  std::string id{};
};

// Which Helix call of a plain send failed: only a failed post may have reached chat.
enum class helixStep { kLookup, kPosting };

// Fills `result` as a refusal (never sent) and answers `status`.
int failed(sendResult& result, int status, std::string_view text);
// Fills `result` as an outcome Twitch may have applied without confirming it: 502.
int uncertain(sendResult& result, std::string_view text);
// The answer of a send whose Helix call answered `status`.
int sendFailure(sendResult& result, int status, helixStep step);
// The single element of a Helix answer {"data": [element]}; none when the answer has another
// shape.
std::optional<boost::json::value> onlyEntry(std::string_view body);

// Two digests compared in constant time.
bool SameDigest(const core::Sha256Digest& a, const core::Sha256Digest& b);
// A per-session request window of one minute: restarts after a minute, then counts the
// request unless `limit` were already counted (false: refuse it).
inline bool countRequest(Time& window, int& requests, int limit, Time now) {
  if (now - window >= std::chrono::seconds(60)) {
    window = now;
    requests = 0;
  }
  if (requests >= limit) return false;
  ++requests;
  return true;
}

// The client a request came from: its remote address without the port.
std::string ClientAddress(std::string_view remote);

}  // namespace murlow::auth
