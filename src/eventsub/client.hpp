// The EventSub client: what a hub needs to receive Twitch's EventSub over a WebSocket.
//
// A hub dials a connection (Dial checks the welcome), checks every address it is told to move
// to (AllowedURL), creates its subscription through Helix with SubscriptionBody and checks the
// answer (VerifySubscription), runs one Reader per connection and closes connections at once
// (CloseNow). The whisper hub and the private moderation hubs read the same frames under
// different rules; Rules holds every difference, so both use this one client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "eventsub/frame.hpp"
#include "net/websocket.hpp"
#include "net/websocket_client.hpp"

namespace murlow::eventsub {

// Whether a reconnect target must keep the configured address's path.
enum class PathRule { kCompared, kIgnored };
// How far a subscription answer is checked: its one entry's ID, or all it says.
enum class Verify { kID, kIdentity };
// Whether the welcome is read within the dial's own deadline or one of its own.
enum class WelcomeDeadline { kWithDial, kOwn };

struct Rules {
  std::size_t read_limit;
  // The keepalive a welcome may announce; 0 is taken as `keepalive_if_zero` when that is set.
  std::int64_t keepalive_min;
  std::int64_t keepalive_max;
  std::int64_t keepalive_if_zero;
  std::size_t session_id_max;
  WelcomeDeadline welcome_deadline;
  PathRule path;
  Verify verify;
  // The failures of a welcome of the wrong type or session, and of one with a bad keepalive.
  std::string_view invalid_welcome;
  std::string_view invalid_keepalive;
};

// The incoming whispers' connections.
Rules WhisperRules();
// The private moderation hubs' connections.
Rules PrivateRules();

inline constexpr auto kDialTimeout = std::chrono::seconds(10);

struct Connection {
  std::shared_ptr<net::WebSocket> socket;
  Frame welcome;
  std::chrono::seconds keepalive;  // as announced, 0 already replaced
};

// Dials `url` and reads its welcome. The connection lives until `scope` ends or it is closed.
// `options` gives the TLS roots and dialer; its timeout and read limit are set here. A
// redirect answer to the handshake fails the dial.
Task<core::Result<Connection>> Dial(const core::Scope& scope, std::string url, Rules rules,
                                    net::WebSocketDialOptions options);
Task<core::Result<Connection>> Dial(const core::Scope& scope, std::string url, Rules rules);

// Whether `raw` may be dialled when `base` is the configured address: same scheme, host and
// port (and path under PathRule::kCompared), any query, no user information or fragment; "wss",
// or "ws" on "127.0.0.1" and "localhost" only.
bool AllowedURL(std::string_view base, std::string_view raw, PathRule path);

// One read of a connection: a message, or why the connection ended.
using Hand = std::function<Task<bool>(core::Result<std::string>)>;

// Reads `socket` until it fails, handing each result to `hand`; stops once `hand` answers
// false, after handing over a failure, or when `scope` ends. A read that takes longer than
// `deadline` closes the connection and is handed over as ErrSilent.
Task<void> Reader(core::Scope scope, std::shared_ptr<net::WebSocket> socket,
                  std::chrono::steady_clock::duration deadline, Hand hand);
inline const core::Error ErrSilent{"EventSub connection silent"};

// Closes at once without a closing handshake; a missing socket is ignored.
void CloseNow(const std::shared_ptr<net::WebSocket>& socket);

// The body of "POST /eventsub/subscriptions", keys sorted: condition, transport, type, version.
std::string SubscriptionBody(std::string_view type, std::string_view version,
                             const std::map<std::string, std::string>& condition,
                             std::string_view session_id);

// What the created subscription must say about itself (Verify::kIdentity).
struct Expected {
  std::string type;
  std::string version;
  std::map<std::string, std::string> condition;
  std::string session_id;
};

// The ID of the subscription Helix answered: `read` says the answer arrived in full, `status`
// is its HTTP status (0 without one).
core::Result<std::string> VerifySubscription(bool read, int status, std::string_view body,
                                             const Expected& expected, Verify verify);
// An EventSub identifier (subscription, whisper): "^[A-Za-z0-9_-]{1,128}$".
bool IsIdentifier(std::string_view id);

inline const core::Error ErrSubscriptionUnverified{"private subscription could not be verified"};
inline const core::Error ErrSubscriptionIdentity{
    "private subscription identity could not be verified"};

}  // namespace murlow::eventsub
