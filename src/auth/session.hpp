// One signed-in browser and what Twitch told us about it.
//
// A Session is shared (the service's map, requests in flight, long-lived views) and guarded by
// its own AsyncMutex, held across every Twitch call made for it, so one browser's token
// refreshes, rate windows and receipts never race. Read or change any member only with `mu`
// held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/automod_receipt.hpp"
#include "auth/poll_input.hpp"
#include "auth/receipt.hpp"
#include "core/async_mutex.hpp"

namespace murlow::auth {

using Time = std::chrono::system_clock::time_point;

// The token endpoint's answer.
struct Tokens {
  std::string Access{};      // "access_token"
  std::string Refresh{};     // "refresh_token"
  std::int64_t Expires = 0;  // "expires_in", seconds
  std::string Type{};        // "token_type"
};

// The validation endpoint's answer.
struct Identity {
  std::string ClientID{};             // "client_id"
  std::string Login{};                // "login"
  std::string UserID{};               // "user_id"
  std::vector<std::string> Scopes{};  // "scopes"
  std::int64_t Expires = 0;           // "expires_in", seconds
};

// True when `scopes` holds exactly `scope`.
bool HasScope(const std::vector<std::string>& scopes, std::string_view scope);

struct personalPeer;

struct Session {
  core::AsyncMutex mu;
  Tokens tokens;
  Identity user;  // the last successful validation
  std::string csrf;
  Time expires{};  // creation plus 7 days, never extended
  Time validated{};
  bool invalid = false;
  Time discoveryRetryAt{};  // also pushed back by every Helix 429
  std::uint64_t order = 0;  // set before the session is shared; lower started earlier
  Time lastSend{};          // the last chat send that passed its checks
  // The outcomes of the latest chat sends by request ID, and their IDs oldest first.
  std::unordered_map<std::string, receipt> receipts;
  std::deque<std::string> receiptOrder;
  // Open personal chat views, and the upstream connections of those that got that far.
  int personalConnections = 0;
  std::vector<std::shared_ptr<personalPeer>> personalPeers;
  // Broadcaster tools: Twitch's confirmed commercial cooldown, the poll and prediction
  // receipts, and the request windows of the read-only views.
  Time commercialUntil{};
  pollReceiptBook pollReceipts;
  pollReceiptBook predictionReceipts;
  Time moderationWindow{};
  int moderationRequests = 0;
  Time discoveryWindow{};
  int discoveryRequests = 0;
  Time emoteWindow{};
  int emoteRequests = 0;
  // Private moderation views: one request window for the streams of all kinds, and the AutoMod
  // decision receipts by request ID with their IDs oldest first.
  Time autoModWindow{};
  int autoModRequests = 0;
  std::unordered_map<std::string, autoModReceipt> autoModReceipts;
  std::deque<std::string> autoModReceiptOrder;

  // Ends the session for good: its tokens are dropped at once.
  void Invalidate() {
    invalid = true;
    tokens = Tokens{};
  }
};

}  // namespace murlow::auth
