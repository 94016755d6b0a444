// The account service: browsers signed in with Twitch, the origin and anti-forgery rules
// around their sessions, and every call made to Twitch for a user or for the application.
//
// Start-up builds one Service with New; the server puts the account routes on its router with
// Register, hands StorageAccount to the stores as their account check and PublicRead to the
// metadata and preview services; shutdown calls Close.
//
// Everything runs on the event loop: a stretch without co_await is atomic, so the service's
// maps need no mutex of their own. The session lock and the app-credential lock are held
// across Twitch calls and are AsyncMutexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "chatlimits/budget.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/token_pool.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "net/router.hpp"
#include "privatefeed/state.hpp"

namespace murlow::net {
class EventStream;
}  // namespace murlow::net

namespace murlow::auth {

// What PublicRead answers when it has no body for its caller.
inline const core::Error ErrPublicInvalidPath{"invalid public API path"};
inline const core::Error ErrPublicPathUnavailable{"public API path unavailable"};
inline const core::Error ErrPublicRequestUnavailable{"public API request unavailable"};
inline const core::Error ErrPublicRequestFailed{"public API request failed"};
inline const core::Error ErrPublicResponseUnavailable{"public API response unavailable"};
inline const core::Error ErrPublicCredentialRejected{"public API credential rejected"};
inline const core::Error ErrPublicUnavailable{"public API unavailable"};
inline const core::Error ErrPublicPaused{"public API temporarily unavailable"};
inline const core::Error ErrPublicCredentialUnavailable{"public API credential unavailable"};
inline const core::Error ErrPublicSignIn{"sign in to load Twitch metadata"};

// Every address is required: start-up fills them from the settings.
struct Config {
  int WorkspaceChannels = 0;
  int ChatSubscriptions = 0;
  std::string ClientID{};
  std::string ClientSecret{};
  std::string PublicURL{};
  bool PublicClient = false;
  std::string DeviceURL{};
  std::string AuthorizeURL{};
  std::string TokenURL{};
  std::string ValidateURL{};
  std::string HelixURL{};
  std::string IRCURL{};
  std::string EventSubURL{};
};

struct HelixAnswer;
struct Validation;
struct chatCommand;
struct userLookup;
struct deviceLogin;
struct personalView;
class whisperHub;
class autoModHub;
struct privatePeer;
struct broadcastContext;
struct categoryOption;
struct pollKindSpec;
using Form = std::vector<std::pair<std::string, std::string>>;

class Service {
 public:
  // Validates and normalises `config` (never contacting Twitch) and starts session
  // maintenance. The service's lifetime is a child of `parent`; wall time is read from `clock`.
  static core::Result<std::unique_ptr<Service>> New(Config config, const core::Scope& parent,
                                                    core::Clock clock = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A client ID is configured: sign-in works and PublicRead may be handed out.
  bool HasAppCredentials() const { return !cfg_.ClientID.empty(); }

  // The account routes. The service must outlive the router.
  void Register(net::Router& mux);
  // Ends maintenance, limited requests and every task of the service, then forgets all
  // sessions and pending logins. A second call answers Ok at once. Every task of the service
  // ends with its lifetime, so the wait is short and `scope` does not shorten it.
  Task<core::Result<void>> Close(const core::Scope& scope);

  // The account check of the stores: the signed-in account's Twitch user ID, or nothing when
  // the request was refused (already answered). `write` also demands the exact origin and the
  // anti-forgery token.
  Task<std::optional<std::string>> StorageAccount(net::ResponseWriter& w, net::Request& r,
                                                  bool write);

  // A public Helix read with the application's credential: `path` is a Helix path with its
  // query ("/users?login=x"); only a few public paths are allowed. The body is valid JSON.
  Task<core::Result<std::string>> PublicRead(const core::Scope& scope, std::string path);

 private:
  friend struct ServiceTesting;

  struct pending {
    core::Sha256Digest binding;  // of the murlow_oauth cookie given to the browser
    Time expires;
    std::string returnTo;
    std::string account;
    std::string client{};                   // the address that started it
    std::uint64_t order = 0;                // lower started earlier
    std::shared_ptr<deviceLogin> device{};  // a device-code login's own state
  };

  // Fixed waits of personal chat; tests shorten them.
  struct personalTimings {
    std::chrono::steady_clock::duration watch = std::chrono::seconds(10);
    std::chrono::steady_clock::duration welcome = std::chrono::seconds(15);
    std::chrono::steady_clock::duration action = std::chrono::seconds(10);
  };

  // A child of a request's scope that also ends when the service closes.
  class linkedScope {
   public:
    linkedScope(Service& service, const core::Scope& parent,
                std::optional<core::Scope::Clock::duration> timeout);
    ~linkedScope();
    linkedScope(const linkedScope&) = delete;
    linkedScope& operator=(const linkedScope&) = delete;
    const core::Scope& get() const { return *entry_; }

   private:
    Service& service_;
    std::list<core::Scope>::iterator entry_;
  };

  using limitedHandler = Task<void> (Service::*)(net::ResponseWriter&, net::Request&,
                                                 const core::Scope&);
  using sessionMap =
      std::unordered_map<core::Sha256Digest, std::shared_ptr<Session>, core::Sha256DigestHash>;

  Service(Config cfg, const core::Scope& parent, net::Client client, core::Clock clock);

  Time now() const { return clock_.Now(); }
  net::Handler limit(limitedHandler next);
  Task<void> limited(limitedHandler next, net::ResponseWriter& w, net::Request& r);
  // Runs `next` holding a slot of `slots_` in the request's limited scope.
  Task<void> withSlot(limitedHandler next, net::ResponseWriter& w, net::Request& r);
  void cookie(net::ResponseWriter& w, std::string_view name, std::string_view value, int age) const;
  Task<void> maintenance();

  // The request's Host is the configured origin's host.
  bool sameHost(const net::Request& r) const;
  // sameHost, and the Origin header is exactly the configured origin.
  bool sameOrigin(const net::Request& r) const;

  // The session of the request's cookie (also one marked invalid: check() decides), or none.
  std::shared_ptr<Session> lookup(const net::Request& r);
  // The digest of the request's session cookie, or none: a request that looks its session up
  // twice, or a view that looks it up again often, digests the cookie once.
  static std::optional<core::Sha256Digest> sessionKey(const net::Request& r);
  std::shared_ptr<Session> lookup(const std::optional<core::Sha256Digest>& key);
  // With s.mu held: true when the session may be used now; revalidates with Twitch at most
  // every 30 minutes, refreshes after a 401, and ends the session on any other failure.
  Task<bool> check(const core::Scope& scope, Session& s, Time now);
  // With s.mu held: s is still the request's session and passes check().
  Task<bool> stillCurrent(const core::Scope& scope, Session& s, const net::Request& r);
  // Locks the request's session s for a route and checks stillCurrent; none when the lock
  // was not had within `scope` or the session changed.
  Task<std::optional<core::AsyncMutex::Guard>> holdCurrent(const core::Scope& scope, Session& s,
                                                           const net::Request& r);
  // One Helix call with the session's token (s.mu held); one refresh and retry after a 401.
  // `path` begins with "/" and carries its query; `body` is JSON.
  Task<HelixAnswer> helix(const core::Scope& scope, Session& s, std::string method,
                          std::string path, std::optional<std::string> body = std::nullopt);
  Task<Validation> validate(const core::Scope& scope, std::string access);
  Task<core::Result<Tokens>> exchange(const core::Scope& scope, Form form);
  // Stores a new session and sets its cookie; false when it has answered 503 instead. A
  // session the browser held before, and the oldest of an account at its bound, end at once.
  Task<bool> establishSession(net::ResponseWriter& w, const net::Request& r, Tokens tokens,
                              Identity identity);
  // Takes the sessions that must give way to a new one of `account` out of the map.
  std::vector<std::shared_ptr<Session>> makeRoomFor(const std::string& account,
                                                    const net::Request& r);
  // Drops expired pending logins and sessions.
  void pruneLocked(Time now);
  // Stores a pending login of the request's client; false when there is no room.
  bool admitLogin(const net::Request& r, std::string state, pending login);
  // One round of session maintenance: every session is checked, those that fail leave.
  Task<void> maintain(Time now);
  Task<core::Result<std::string>> appCredential(const core::Scope& scope);
  core::Error appFailure(const core::Scope& scope);
  Task<core::Result<std::string>> publicUserRead(const core::Scope& scope, std::string path);

  Task<void> login(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> callback(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> status(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> logout(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> send(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> pollDeviceLogin(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  // The device-code half of login, for public clients.
  Task<void> startDeviceLogin(net::ResponseWriter& w, net::Request& r, const core::Scope& scope,
                              std::string scopes, std::string returnTo, std::string account);
  // One token poll of a device login; the rest of pollDeviceLogin decides what it means.
  Task<void> pollToken(net::ResponseWriter& w, const net::Request& r, const core::Scope& scope,
                       const std::string& state, const pending& login);

  // Personal chat: the user's own Twitch chat connection, and whether one would be admitted.
  Task<void> personalChat(net::ResponseWriter& w, net::Request& r);
  Task<void> personalAdmission(net::ResponseWriter& w, net::Request& r);
  // The accepted view: dial, log in, join, read until it ends.
  Task<void> personalUpstream(personalView& v);
  Task<void> personalReader(personalView& v);
  Task<void> personalJoiner(personalView& v);
  // Ends the view once the request's cookie no longer finds a usable session with the same
  // token.
  Task<void> personalWatcher(personalView& v, const net::Request& r);

  // One send with s.mu held: a plain message, a command or an action. Answers the status and
  // fills `result`.
  Task<int> deliver(const core::Scope& scope, Session& s, const sendInput& in, sendResult& result);
  // A slash command other than /me, carried out through Helix and read back.
  Task<int> command(const core::Scope& scope, Session& s, const sendInput& in, sendResult& result);
  // /me, through the user's personal chat connection.
  Task<int> action(const core::Scope& scope, Session& s, const chatCommand& c, const sendInput& in,
                   sendResult& result);
  Task<int> whisper(const core::Scope& scope, Session& s, const chatCommand& c, sendResult& result);
  Task<int> channelCommand(const core::Scope& scope, Session& s, const chatCommand& c,
                           const sendInput& in, sendResult& result);
  Task<userLookup> lookupUser(const core::Scope& scope, Session& s, const std::string& login);
  // The numeric user ID of `login`, or none when Twitch does not name exactly that login.
  Task<std::optional<std::string>> resolveUser(const core::Scope& scope, Session& s,
                                               const std::string& login);

  // Broadcaster and moderator tools: the reviewed channel state and the writes checked
  // against it, polls and predictions, the moderation context, discovery and account emotes.
  Task<void> broadcastContextEndpoint(net::ResponseWriter& w, net::Request& r,
                                      const core::Scope& scope);
  // Fills `out` as far as the reads went; an error names the first read that failed.
  Task<core::Result<void>> broadcastContextRead(const core::Scope& scope, Session& s,
                                                const std::string& channel, broadcastContext& out);
  Task<core::Result<std::vector<categoryOption>>> broadcastCategories(const core::Scope& scope,
                                                                      Session& s,
                                                                      std::string query);
  Task<core::Result<std::string>> resolveBroadcastCategory(const core::Scope& scope, Session& s,
                                                           std::string text);
  // /settitle, /setgame, /marker, /commercial and /clip, with s.mu held by the send path.
  Task<int> broadcastCommand(const core::Scope& scope, Session& s, const sendInput& in,
                             const chatCommand& c, sendResult& result);
  Task<int> captureClip(const core::Scope& scope, Session& s, const broadcastContext& context,
                        sendResult& result);
  Task<void> polls(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> predictions(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> pollAction(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> predictionAction(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> listPolls(const pollKindSpec& kind, net::ResponseWriter& w, net::Request& r,
                       const core::Scope& scope);
  Task<void> actOnPoll(const pollKindSpec& kind, net::ResponseWriter& w, net::Request& r,
                       const core::Scope& scope);
  // 200 when the session is the request's, may use `consent` and `channel` is its own (and
  // `expected`, when not empty); else the refusal's status.
  Task<int> broadcasterContext(const core::Scope& scope, Session& s, const net::Request& r,
                               const std::string& channel, const std::string& expected,
                               std::string_view consent, bool write);
  // The write of one checked action after a fresh listing; answers the status and the body.
  Task<std::pair<int, std::string>> performPoll(const pollKindSpec& kind, const core::Scope& scope,
                                                Session& s, const pollInput& in);
  Task<void> moderationContext(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> discovery(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  Task<void> emotes(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);

  // The authorize page's address for one login, or none when the endpoint does not parse.
  std::optional<std::string> authorizeTarget(const std::string& scopes, const std::string& state,
                                             bool chooser) const;

  // The raw answers of the validation and token endpoints; an error when none arrived.
  Task<core::Result<net::ClientResponse>> validationAnswer(const core::Scope& scope,
                                                           const std::string& access);
  Task<core::Result<net::ClientResponse>> tokenAnswer(const core::Scope& scope, const Form& form);

  // One public read with the app token. A token Helix refused is dropped and answers
  // ErrPublicCredentialRejected; the `last` refusal also pauses new grants.
  Task<core::Result<std::string>> appRead(const core::Scope& scope, const std::string& reference,
                                          bool last);

  // Incoming whispers: one hub per Twitch user, shared by that user's views (whispers.cpp).
  friend class whisperHub;
  Task<void> whispers(net::ResponseWriter& w, net::Request& r);
  std::unordered_map<std::string, std::shared_ptr<whisperHub>> whisperHubs_;
  core::TokenPool whisperSlots_{32};

  // Private moderation views: one hub per account and kind, shared by up to four streams of
  // the session that created it (private_events.cpp), and the AutoMod decisions
  // (automod_decision.cpp).
  friend class autoModHub;
  using privateHubs = std::unordered_map<std::string, std::shared_ptr<autoModHub>>;
  using privateAttach = std::pair<std::shared_ptr<autoModHub>, std::shared_ptr<privatePeer>>;
  privateHubs& privateRegistry(privatefeed::Kind kind);
  // Finds or creates the account's hub of `kind` and attaches a view to it.
  core::Result<privateAttach> privateHubKindFor(const std::shared_ptr<Session>& s,
                                                const std::string& account,
                                                const std::string& channel,
                                                const std::string& broadcaster,
                                                privatefeed::Kind kind);
  Task<void> privateEventsKind(net::ResponseWriter& w, net::Request& r, privatefeed::Kind kind);
  Task<void> privateEvents(net::ResponseWriter& w, net::Request& r, bool suspicious);
  Task<void> autoModEvents(net::ResponseWriter& w, net::Request& r);
  Task<void> suspiciousEvents(net::ResponseWriter& w, net::Request& r);
  Task<void> userHoldEvents(net::ResponseWriter& w, net::Request& r);
  Task<void> chatContextEvents(net::ResponseWriter& w, net::Request& r);
  // Streams the hub's snapshots to one view until either ends.
  Task<void> privateStream(net::EventStream& events, const net::Request& r,
                           const std::shared_ptr<Session>& s, autoModHub& hub, privatePeer& peer);
  Task<void> autoModDecision(net::ResponseWriter& w, net::Request& r, const core::Scope& scope);
  privateHubs autoModHubs_;
  privateHubs suspiciousHubs_;
  privateHubs userHoldHubs_;
  privateHubs chatContextHubs_;

  core::AsyncMutex appMu_;
  std::string appAccess_;
  Time appExpires_{};
  Time appValidated_{};
  Time appRetryAfter_{};
  Config cfg_;
  std::string origin_;
  std::string originHost_;  // host and port, lower case
  bool secure_ = false;
  net::Client client_;
  std::unordered_map<std::string, pending> pending_;
  sessionMap sessions_;
  std::uint64_t started_ = 0;  // orders pending logins and sessions by their start
  core::TokenPool slots_;
  core::TaskGroup wg_;  // its scope is the service lifetime
  bool closing_ = false;
  std::list<core::Scope> linked_;
  core::Clock clock_;
  chatlimits::Budget chatBudget_;
  core::TokenPool ircSlots_;
  personalTimings personalTimes_{};
};

}  // namespace murlow::auth
