// FakeTwitchApi: Twitch's OAuth endpoints (authorize, token, validate) and Helix on loopback.
//
// A small model of users, codes and tokens lets sign-in, refresh and app-credential flows run
// end to end: the authorize page sends the browser back with a code and the state, codes
// become user tokens once, refresh tokens rotate, client credentials give an app token, and
// validation and Helix answer 401 to tokens Twitch no longer knows. Helix knows the users who
// signed in or were added, and answers chat posts, whispers and the moderation writes as
// Twitch does when it accepts them, built from the request. Each test scripts the
// misbehaviour it needs on top: the next answers of an endpoint (Script) or of one Helix path
// (ScriptHelix: any status, a body that disagrees, a slow answer, a connection dropped after
// the request was read), Helix answers per path (HandleHelix), an expired access token, a
// refresh that answers another user. Every request is recorded, so a test can count posts.
//
// The fake lives on the test's event loop; Close() it before the loop ends.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/script_server.hpp"

namespace murlow::testing {

struct TwitchUser {
  std::string id;
  std::string login;
  // Granted on sign-in; empty grants the scopes the authorize request asked for.
  std::vector<std::string> scopes{};
  // "", "affiliate" or "partner", as Helix's user read names it.
  std::string broadcasterType{};
};

struct TwitchTokens {
  std::string access;
  std::string refresh;
};

// An EventSub subscription the fake created.
struct CreatedSubscription {
  std::string id;
  std::string type;
  std::string session_id;
};

enum class TwitchEndpoint { kAuthorize, kToken, kValidate, kHelix, kDevice };

// How the device flow of FakeTwitchApi ends once its pending polls are used up.
enum class DeviceOutcome { kApprove, kDeny, kExpire };

class FakeTwitchApi {
 public:
  static constexpr std::string_view kClientID = "fake-client-id";
  static constexpr std::string_view kClientSecret = "fake-client-secret";
  // Lifetimes Twitch gives user and app tokens.
  static constexpr std::int64_t kUserTokenSeconds = 14400;
  static constexpr std::int64_t kAppTokenSeconds = 5011271;

  explicit FakeTwitchApi(Executor executor);

  std::string AuthorizeURL() const { return server_.Url("/oauth2/authorize"); }
  std::string TokenURL() const { return server_.Url("/oauth2/token"); }
  std::string ValidateURL() const { return server_.Url("/oauth2/validate"); }
  std::string HelixURL() const { return server_.Url("/helix"); }
  std::string DeviceURL() const { return server_.Url("/oauth2/device"); }

  // Device-code sign-in: each device code answers `pending` token polls with
  // "authorization_pending", then `outcome` (kApprove: tokens of `user`). The device answer
  // itself gives `interval` and `expires_in`.
  void SetDeviceFlow(TwitchUser user, int pending, DeviceOutcome outcome = DeviceOutcome::kApprove,
                     std::int64_t interval = 5, std::int64_t expires_in = 1800);
  // The user a live access token belongs to; none for app tokens and unknown ones.
  std::optional<TwitchUser> TokenUser(std::string_view access) const;

  // Who signs in on the authorize page; a default user until set.
  void SetAuthorizer(TwitchUser user) { authorizer_ = std::move(user); }
  // A code the token endpoint trades once for tokens of `user`.
  std::string IssueCode(TwitchUser user);
  // Tokens of `user` as the token endpoint would hand them out; `client_id` other than
  // kClientID gives tokens of another application.
  TwitchTokens IssueTokens(const TwitchUser& user, std::string_view client_id = kClientID);
  // Twitch forgets the access token (validation and Helix answer 401); its refresh token
  // still works.
  void ExpireAccess(const std::string& access);
  // The next refresh of any token answers tokens of `user`.
  void RefreshAs(TwitchUser user) { refreshAs_ = std::move(user); }

  // The next answers of `endpoint`, one per request, ahead of the model.
  void Script(TwitchEndpoint endpoint, Reply reply);
  void Script(TwitchEndpoint endpoint, Handler handler);
  // Helix answers at `path` (below /helix, query ignored) for requests with a live token;
  // unhandled paths answer {"data":[]}.
  void HandleHelix(std::string path, Handler handler);

  // A user Helix's "/users?login=" knows; everyone who signed in is known too.
  void AddUser(TwitchUser user);
  // The next answer at the Helix path `path` (query ignored), for a request with a live token.
  void ScriptHelix(std::string path, Reply reply);
  // Helix requests to `path` so far, of `method` unless it is empty.
  std::vector<ScriptRequest> HelixCalls(std::string_view path, std::string_view method = "") const;

  // EventSub subscriptions created so far, oldest first.
  const std::vector<CreatedSubscription>& Subscriptions() const { return subscriptions_; }

  // Requests that reached `endpoint` so far.
  std::vector<ScriptRequest> Requests(TwitchEndpoint endpoint) const;
  std::size_t Count(TwitchEndpoint endpoint) const { return Requests(endpoint).size(); }
  // The token the last request to `endpoint` carried in its Authorization header.
  static std::string PresentedToken(const ScriptRequest& request);

  Task<void> Close() { return server_.Close(); }

 private:
  struct token {
    TwitchUser user;  // empty id: an app token
    std::string client_id;
    bool live = true;
  };

  Reply serve(TwitchEndpoint endpoint, const ScriptRequest& request);
  Reply authorize(const ScriptRequest& request);
  Reply grant(const ScriptRequest& request);
  Reply validate(const ScriptRequest& request);
  Reply helix(const ScriptRequest& request);
  Reply userTokens(const TwitchUser& user);
  Reply helixModel(const ScriptRequest& request, const TwitchUser& caller);
  std::string mint(std::string_view kind);
  Reply device(const ScriptRequest& request);
  Reply deviceGrant(std::string_view code);

  struct deviceFlow {
    TwitchUser user{.id = "1001", .login = "viewer"};
    int pending = 0;
    DeviceOutcome outcome = DeviceOutcome::kApprove;
    std::int64_t interval = 5;
    std::int64_t expires_in = 1800;
  };
  deviceFlow deviceFlow_;
  std::map<std::string, int> devicePolls_;  // token polls so far, by device code

  ScriptServer server_;
  TwitchUser authorizer_{.id = "1001", .login = "viewer"};
  std::optional<TwitchUser> refreshAs_;
  std::map<std::string, TwitchUser> codes_;
  std::map<std::string, token> access_;
  std::map<std::string, TwitchUser> refresh_;
  std::map<TwitchEndpoint, std::deque<Handler>> scripted_;
  std::map<std::string, Handler> helix_;
  std::map<std::string, std::deque<Reply>> helixScripts_;
  std::map<std::string, TwitchUser> users_;  // by login
  std::vector<std::pair<TwitchEndpoint, ScriptRequest>> seen_;
  std::vector<CreatedSubscription> subscriptions_;
  int minted_ = 0;
};

}  // namespace murlow::testing
