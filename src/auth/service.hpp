// The account service: browsers signed in with Twitch, the origin and anti-forgery rules
// around their sessions, and every call made to Twitch for a user or for the application.
//
// Start-up builds one Service with New; the server puts the account routes on its router with
// Register, hands StorageAccount to the stores as their account check and PublicRead to the
// metadata and preview services; shutdown calls Close. Every signed-in feature follows one
// pattern: lookup(r), lock the session, check(), read the session or call helix() under that
// lock, unlock.
//
// Everything runs on the event loop: a stretch without co_await is atomic, so the service's
// maps need no mutex of their own. The session lock and the app-credential lock are held
// across Twitch calls and are AsyncMutexes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "core/async_mutex.hpp"
#include "core/crypto.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/token_pool.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "net/router.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

// Where the service is reached when no public URL is set.
inline constexpr std::string_view kDefaultPublicURL = "https://murlow.app";
inline constexpr std::string_view kDefaultAuthorizeURL = "https://id.twitch.tv/oauth2/authorize";
inline constexpr std::string_view kDefaultTokenURL = "https://id.twitch.tv/oauth2/token";
inline constexpr std::string_view kDefaultDeviceURL = "https://id.twitch.tv/oauth2/device";
inline constexpr std::string_view kDefaultValidateURL = "https://id.twitch.tv/oauth2/validate";
inline constexpr std::string_view kDefaultHelixURL = "https://api.twitch.tv/helix";
inline constexpr std::string_view kDefaultIRCURL = "wss://irc-ws.chat.twitch.tv:443";
inline constexpr std::string_view kDefaultEventSubURL = "wss://eventsub.wss.twitch.tv/ws";

inline constexpr std::string_view kSessionCookie = "murlow_session";
inline constexpr std::string_view kLoginCookie = "murlow_oauth";
inline constexpr auto kSessionLifetime = std::chrono::seconds(604800);
inline constexpr auto kLoginLifetime = std::chrono::seconds(600);
inline constexpr auto kRevalidateAfter = 30min;
inline constexpr auto kMaintenanceTick = 60s;
inline constexpr std::size_t kMaxSessions = 1024;
inline constexpr std::size_t kMaxPending = 1024;
inline constexpr std::size_t kLimitedSlots = 16;
inline constexpr auto kLimitedDeadline = 25s;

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

struct Config {
  int WorkspaceChannels = 0;
  int ChatSubscriptions = 0;
  std::string ClientID{};
  std::string ClientSecret{};
  std::string PublicURL{};
  bool PublicClient = false;
  // Twitch endpoints; empty takes Twitch's own address.
  std::string DeviceURL{};
  std::string AuthorizeURL{};
  std::string TokenURL{};
  std::string ValidateURL{};
  std::string HelixURL{};
  std::string IRCURL{};
  std::string EventSubURL{};
};

// The wall clock the service reads; tests drive it by hand.
using Clock = std::function<Time()>;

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

using Form = std::vector<std::pair<std::string, std::string>>;

class Service {
 public:
  // Validates and normalises `config` (never contacting Twitch) and starts session
  // maintenance. The service's lifetime is a child of `parent`. `now` defaults to the system
  // clock.
  static core::Result<std::unique_ptr<Service>> New(const core::Scope& parent, Config config,
                                                    Clock now = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Config& config() const { return cfg_; }
  // The configured origin, without a trailing "/".
  const std::string& Origin() const { return origin_; }
  // A client ID is configured: sign-in works and PublicRead may be handed out.
  bool HasAppCredentials() const { return !cfg_.ClientID.empty(); }

  // The account routes. The service must outlive the router.
  void Register(net::Router& mux);
  // Ends maintenance, limited requests and every task of the service, then forgets all
  // sessions and pending logins. Harmless a second time.
  Task<void> Close();

  // The account check of the stores: the signed-in account's Twitch user ID, or nothing when
  // the request was refused (already answered). `write` also demands the exact origin and the
  // anti-forgery token.
  Task<std::optional<std::string>> StorageAccount(net::ResponseWriter& w, net::Request& r,
                                                  bool write);

  // A public Helix read with the application's credential: `path` is a Helix path with its
  // query ("/users?login=x"); only a few public paths are allowed. The body is valid JSON.
  Task<core::Result<std::string>> PublicRead(const core::Scope& ctx, std::string path);

  // --- For the signed-in features of this package and their tests. ---

  // The session of the request's cookie (also one marked invalid: check() decides), or none.
  std::shared_ptr<Session> lookup(const net::Request& r);
  // With s.mu held: true when the session may be used now; revalidates with Twitch at most
  // every 30 minutes, refreshes after a 401, and ends the session on any other failure.
  Task<bool> check(const core::Scope& ctx, Session& s, Time now);
  // One Helix call with the session's token (s.mu held); one refresh and retry after a 401.
  // `path` begins with "/" and carries its query; `body` is JSON.
  Task<HelixAnswer> helix(const core::Scope& ctx, Session& s, std::string method, std::string path,
                          std::optional<std::string> body = std::nullopt);
  // The request's Host is the configured origin's host.
  bool sameHost(const net::Request& r) const;
  // sameHost, and the Origin header is exactly the configured origin.
  bool sameOrigin(const net::Request& r) const;

  Task<Validation> validate(const core::Scope& ctx, std::string access);
  Task<core::Result<Tokens>> exchange(const core::Scope& ctx, Form form);
  // Stores a new session and sets its cookie; false when it has answered 503 instead. A
  // session the browser held before is replaced and ends at once.
  Task<bool> establishSession(net::ResponseWriter& w, const net::Request& r, Tokens tokens,
                              Identity identity);
  // Drops expired pending logins and sessions.
  void pruneLocked(Time now);
  // One round of session maintenance: every session is checked, those that fail leave.
  Task<void> maintain(Time now);
  Task<core::Result<std::string>> appCredential(const core::Scope& ctx);
  core::Error appFailure(const core::Scope& ctx);
  Task<core::Result<std::string>> publicUserRead(const core::Scope& ctx, std::string path);

  Time now() const { return now_(); }
  std::size_t sessionCount() const { return sessions_.size(); }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  struct pending {
    core::Sha256Digest binding;  // of the murlow_oauth cookie given to the browser
    Time expires;
    std::string returnTo;
    std::string account;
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

  Service(const core::Scope& parent, Config cfg, net::Client client, Clock now);

  net::Handler limit(limitedHandler next);
  Task<void> limited(limitedHandler next, net::ResponseWriter& w, net::Request& r);
  void cookie(net::ResponseWriter& w, std::string_view name, std::string_view value, int age) const;
  Task<void> maintenance();

  Task<void> login(net::ResponseWriter& w, net::Request& r, const core::Scope& ctx);
  Task<void> callback(net::ResponseWriter& w, net::Request& r, const core::Scope& ctx);
  Task<void> status(net::ResponseWriter& w, net::Request& r, const core::Scope& ctx);
  Task<void> logout(net::ResponseWriter& w, net::Request& r, const core::Scope& ctx);

  // The raw answers of the validation and token endpoints; an error when none arrived.
  Task<core::Result<net::ClientResponse>> validationAnswer(const core::Scope& ctx,
                                                           const std::string& access);
  Task<core::Result<net::ClientResponse>> tokenAnswer(const core::Scope& ctx, const Form& form);

  // One public read with the app token. A token Helix refused is dropped and answers
  // ErrPublicCredentialRejected; the `last` refusal also pauses new grants.
  Task<core::Result<std::string>> appRead(const core::Scope& ctx, const std::string& reference,
                                          bool last);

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
  std::unordered_map<core::Sha256Digest, std::shared_ptr<Session>, core::Sha256DigestHash>
      sessions_;
  core::TokenPool slots_{kLimitedSlots};
  core::TaskGroup wg_;  // its scope is the service lifetime
  bool closing_ = false;
  std::list<core::Scope> linked_;
  Clock now_;
};

}  // namespace murlow::auth
