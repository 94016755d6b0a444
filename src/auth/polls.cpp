// Polls and predictions of the broadcaster's own channel: listed after a strict check of
// Twitch's answer, and changed only after a fresh listing shows the reviewed state, at most
// once per request ID, and confirmed by comparing Twitch's answer with what was asked. The two
// kinds share one design; pollKindSpec holds what differs.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/service.hpp"
#include "core/crypto.hpp"
#include "core/json_writer.hpp"
#include "net/headers.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

// Per-kind table that lets listPolls, actOnPoll and performPoll serve both kinds with one body;
// kPolls and kPredictions are its two instances.
struct pollKindSpec {
  pollKind kind;
  std::string_view path;       // Helix
  std::string_view listKey;    // of the listing answer
  std::string_view itemKey;    // of an action's result
  std::string_view consent;    // to write; its "channel:read:" form also lets one list
  std::string_view optionKey;  // of Helix's create body
  std::string_view durationKey;
  // Selects the Session's receipt book for this kind, so request IDs for polls and predictions
  // never collide.
  pollReceiptBook Session::*receipts;
  // Arguments are the Helix body, the account every item must belong to, and the largest item
  // count accepted.
  core::Result<std::vector<providerItem>> (*decode)(std::string_view, std::string_view,
                                                    std::size_t);
  // Run before the session lock is taken, so a malformed action never waits on it.
  bool (*valid)(const pollInput&);
  // Texts for the "error" member at each refusal point; only these differ between the kinds.
  std::string_view readRefused;
  std::string_view twitchReadFailed;
  std::string_view invalidInput;
  std::string_view consentRefused;
  std::string_view verifyFailed;
  std::string_view openExists;
  std::string_view reviewChanged;
  std::string_view rejected;
  std::string_view outcomeUncertain;
};

namespace {

constexpr std::size_t kActionBodyLimit = 8192;
// Matches the first=20 in the listing queries, so a full page still decodes.
constexpr std::size_t kReadSize = 20;
// Receipts kept per kind per session; the oldest is evicted beyond this.
constexpr std::size_t kMaxReceipts = 32;
constexpr auto kListDeadline = 20s;
constexpr auto kActionDeadline = 25s;
// Minimum gap between writes on one session, measured from lastSend, which performPoll sets just
// before each write.
constexpr auto kActionSpacing = 1s;

const pollKindSpec kPolls{
    .kind = pollKind::kPoll,
    .path = "/polls",
    .listKey = "polls",
    .itemKey = "poll",
    .consent = "channel:manage:polls",
    .optionKey = "choices",
    .durationKey = "duration",
    .receipts = &Session::pollReceipts,
    .decode = decodePolls,
    .valid = validPollInput,
    .readRefused =
        "Poll read unavailable; select your own broadcaster channel and grant poll consent",
    .twitchReadFailed = "Twitch poll read unavailable; refresh after checking scope/channel",
    .invalidInput = "Invalid poll title, choices, duration, points or identifiers",
    .consentRefused = "Broadcaster identity or poll consent unavailable",
    .verifyFailed = "Could not verify current polls; no write was sent",
    .openExists = "An active poll already exists; refresh before creating",
    .reviewChanged = "Reviewed active poll changed; refresh and preview again",
    .rejected = "Twitch rejected this poll action; check eligibility, scope or current state",
    .outcomeUncertain =
        "Poll action outcome uncertain; refresh Twitch state before another action. No "
        "automatic retry",
};

const pollKindSpec kPredictions{
    .kind = pollKind::kPrediction,
    .path = "/predictions",
    .listKey = "predictions",
    .itemKey = "prediction",
    .consent = "channel:manage:predictions",
    .optionKey = "outcomes",
    .durationKey = "prediction_window",
    .receipts = &Session::predictionReceipts,
    .decode = decodePredictions,
    .valid = validPredictionInput,
    .readRefused =
        "Prediction read unavailable; select your own broadcaster channel and grant "
        "prediction consent",
    .twitchReadFailed = "Twitch prediction read unavailable; refresh after checking channel/scope",
    .invalidInput = "Invalid prediction outcomes, window, action or identifiers",
    .consentRefused = "Broadcaster identity or prediction consent unavailable",
    .verifyFailed = "Could not verify predictions; no write was sent",
    .openExists = "An active or locked prediction exists; refresh before creating",
    .reviewChanged =
        "Reviewed prediction state or winning outcome changed; refresh and preview "
        "again",
    .rejected = "Twitch rejected this prediction action; check eligibility, scope or current state",
    .outcomeUncertain =
        "Prediction outcome uncertain; refresh provider state before another "
        "action. No automatic retry",
};

// {sent, uncertain, error, poll}: every member but "sent" left out when empty.
std::string resultBody(const pollKindSpec& kind, bool sent, bool uncertain, std::string_view error,
                       const providerItem* item = nullptr) {
  core::JsonWriter j;
  // For example sent false with error "X" and no item gives {"sent":false,"error":"X"}.
  j.BeginObject().Field("sent", sent);
  if (uncertain) j.Field("uncertain", true);
  if (!error.empty()) j.Field("error", error);
  // Embeds the item's checked "shown" object under "poll" or "prediction".
  if (item != nullptr) j.Key(kind.itemKey).JsonValue(item->shown);
  j.EndObject();
  return j.TakeBody();
}

void writeRefusal(net::ResponseWriter& w, const pollKindSpec& kind, int status,
                  std::string_view error) {
  // Answers at once; refusal below returns the same body so performPoll's outcome can also be
  // stored as a receipt.
  net::WriteJSON(w, status, resultBody(kind, false, false, error));
}

std::pair<int, std::string> refusal(const pollKindSpec& kind, int status, std::string_view error) {
  return {status, resultBody(kind, false, false, error)};
}

bool rejection(int status) {
  // Statuses read as Twitch refusing the write; other 4xx, 5xx and 2xx other than 200 are treated
  // by performPoll as an uncertain outcome.
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 409 ||
         status == 429;
}

// Twitch's answer shows exactly the change that was asked for.
bool proves(const pollKindSpec& kind, const pollInput& in, const providerItem& item) {
  // A create is proven by an ACTIVE item with the same title, duration and option titles in order.
  // Poll points must match too, with per-vote expected 0 when disabled; predictions skip that
  // comparison.
  if (in.action == "CREATE") {
    const bool points = kind.kind == pollKind::kPrediction ||
                        (item.pointsEnabled == in.pointsEnabled &&
                         item.pointsPerVote == (in.pointsEnabled ? in.points : 0));
    return item.status == "ACTIVE" && item.title == in.title && item.duration == in.duration &&
           points && in.options && item.optionTitles == *in.options;
  }
  // Other actions are proven by the same ID now carrying the requested status, and for RESOLVED
  // the requested winner.
  return item.id == in.id && item.status == in.action &&
         (in.action != "RESOLVED" || item.winner == in.winnerID);
}

// The listed item `in` acts on allows the change.
bool allowed(const pollKindSpec& kind, const pollInput& in, const std::vector<providerItem>& list) {
  // Looks up the item in the fresh listing; one beyond the 20 read counts as absent and the action
  // is refused.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const providerItem& item) { return item.id == in.id; });
  if (it == list.end()) return false;
  // Polls end only from ACTIVE, and predictions lock only from ACTIVE.
  if (kind.kind == pollKind::kPoll || in.action == "LOCKED") return it->status == "ACTIVE";
  // Predictions cancel or resolve from ACTIVE or LOCKED, and a resolve must name one of the listed
  // outcomes.
  if (it->status != "ACTIVE" && it->status != "LOCKED") return false;
  return in.action != "RESOLVED" ||
         std::find(it->optionIDs.begin(), it->optionIDs.end(), in.winnerID) != it->optionIDs.end();
}

std::string writeBody(const pollKindSpec& kind, const pollInput& in, const std::string& account) {
  // broadcaster_id comes from the session's account, never from the request body.
  boost::json::object body{{"broadcaster_id", account}};
  if (in.action == "CREATE") {
    boost::json::array options;
    // Dereferenced only for CREATE, where the validators have already required a present list via
    // distinctOptions.
    for (const std::string& title : *in.options)
      options.push_back(boost::json::object{{"title", title}});
    body["title"] = in.title;
    body[kind.optionKey] = std::move(options);
    body[kind.durationKey] = in.duration;
    if (kind.kind == pollKind::kPoll) {
      body["channel_points_voting_enabled"] = in.pointsEnabled;
      // The per-vote member is sent only when points are enabled.
      if (in.pointsEnabled) body["channel_points_per_vote"] = in.points;
    }
  } else {
    body["id"] = in.id;
    body["status"] = in.action;
    if (in.action == "RESOLVED") body["winning_outcome_id"] = in.winnerID;
  }
  return core::JsonText(body);
}

}  // namespace

Task<void> Service::polls(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  return listPolls(kPolls, w, r, scope);
}

Task<void> Service::predictions(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  return listPolls(kPredictions, w, r, scope);
}

Task<void> Service::pollAction(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  return actOnPoll(kPolls, w, r, scope);
}

Task<void> Service::predictionAction(net::ResponseWriter& w, net::Request& r,
                                     const core::Scope& scope) {
  return actOnPoll(kPredictions, w, r, scope);
}

// Returns the status to refuse with, or 200 when the session is current, holds the consent, and
// the channel resolves to the signed-in user and, when `expected` is non-empty, to that ID as
// well.
Task<int> Service::broadcasterContext(const core::Scope& scope, Session& s, const net::Request& r,
                                      const std::string& channel, const std::string& expected,
                                      std::string_view consent, bool write) {
  if (!co_await stillCurrent(scope, s, r)) co_return 401;
  if (!HasScope(s.user.Scopes, consent)) {
    std::string read(consent);
    // Reads fall back to the read scope made by swapping the prefix: "channel:manage:polls"
    // becomes "channel:read:polls". Writes never fall back.
    read.replace(0, std::string_view("channel:manage:").size(), "channel:read:");
    if (write || !HasScope(s.user.Scopes, read)) co_return 403;
  }
  auto id = co_await resolveUser(scope, s, channel);
  // An unresolvable channel is Twitch's failure, answered 502, not the user's.
  if (!id) co_return 502;
  // Only one's own channel qualifies; the `expected` comparison refuses a write whose
  // broadcasterID no longer matches the resolved channel.
  if (*id != s.user.UserID || (!expected.empty() && *id != expected)) co_return 403;
  co_return 200;
}

Task<void> Service::listPolls(const pollKindSpec& kind, net::ResponseWriter& w, net::Request& r,
                              const core::Scope& scope) {
  const net::QueryValues& q = r.Query();
  // The query must hold exactly one member, "channel", given once; anything more or less gets 400.
  if (q.size() != 1 || q.Values("channel").size() != 1 || !validLogin(q.Get("channel")) ||
      !sameHost(r)) {
    co_return writeRefusal(w, kind, 400, "Choose a same-origin channel");
  }
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return writeRefusal(w, kind, 401, "Log in as broadcaster");
  const core::Scope deadline = scope.WithTimeout(kListDeadline);
  auto guard = co_await s->mu.Lock(deadline);
  // Failing to lock within the deadline refuses with 401 and the kind's read message.
  if (!guard) co_return writeRefusal(w, kind, 401, kind.readRefused);
  const std::string channel(q.Get("channel"));
  const int allowed =
      co_await broadcasterContext(deadline, *s, r, channel, "", kind.consent, false);
  if (allowed != 200) co_return writeRefusal(w, kind, allowed, kind.readRefused);
  HelixAnswer a = co_await helix(
      deadline, *s, "GET",
      std::string(kind.path) + "?broadcaster_id=" + net::QueryEscape(s->user.UserID) + "&first=20");
  core::Result<std::vector<providerItem>> items = core::Error("no answer");
  // `items` keeps the placeholder error unless a 200 answer decodes.
  if (a.ok && a.status == 200) items = kind.decode(a.body, s->user.UserID, kReadSize);
  if (!items) {
    const int got = a.ok ? a.status : 0;
    // Twitch's own 4xx or 5xx is passed on; a transport failure (0), an undecodable 200 or any
    // other status becomes 502. A 403 stays 403; a 200 with a bad body gives 502.
    const int status = got != 200 && got >= 400 && got <= 599 ? got : 502;
    co_return writeRefusal(w, kind, status, kind.twitchReadFailed);
  }
  boost::json::array list;
  for (const providerItem& item : *items) list.push_back(item.shown);
  core::JsonWriter j;
  j.BeginObject()
      .Field("account", s->user.UserID)
      .Field("at", clock_.NowMillis())
      .Field("broadcasterID", s->user.UserID)
      .Field("channel", channel);
  j.Key(kind.listKey).JsonValue(list);
  j.EndObject();
  net::WriteJSON(w, 200, j);
}

Task<void> Service::actOnPoll(const pollKindSpec& kind, net::ResponseWriter& w, net::Request& r,
                              const core::Scope& scope) {
  // Origin and session are checked before the body is read.
  if (!sameOrigin(r)) co_return writeRefusal(w, kind, 403, "Invalid request origin");
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return writeRefusal(w, kind, 401, "Log in as broadcaster");
  if (!net::JSONMediaType(r.Header().Get("Content-Type"))) {
    co_return writeRefusal(w, kind, 415, "Expected JSON");
  }
  auto body = co_await r.ReadBody(kActionBodyLimit);
  std::optional<pollInput> in;
  if (body) in = decodePollInput(*body, kind.kind);
  // Decoding and validation run before locking, so bad bodies are refused without touching session
  // state.
  if (!in || !kind.valid(*in)) co_return writeRefusal(w, kind, 400, kind.invalidInput);

  const core::Scope deadline = scope.WithTimeout(kActionDeadline);
  auto guard = co_await s->mu.Lock(deadline);
  if (!guard)
    co_return writeRefusal(w, kind, 503, "Broadcaster actions are busy; nothing was sent");
  // The CSRF token is compared under the lock in constant time.
  if (!core::ConstantTimeEqual(r.Header().Get("X-CSRF-Token"), s->csrf)) {
    co_return writeRefusal(w, kind, 403, "Session request rejected");
  }
  if (in->account != s->user.UserID) co_return writeRefusal(w, kind, 401, "Account changed");
  const int allowed = co_await broadcasterContext(deadline, *s, r, in->channel, in->broadcasterID,
                                                  kind.consent, true);
  if (allowed != 200) co_return writeRefusal(w, kind, allowed, kind.consentRefused);
  pollReceiptBook& book = (*s).*kind.receipts;
  // A repeated request ID replays the stored status and body without contacting Twitch, but only
  // with identical input; another input under the same ID gets 409. This runs after the context
  // check, so a replay still needs current consent.
  if (auto it = book.byID.find(in->requestID); it != book.byID.end()) {
    if (it->second.input != *in) {
      co_return writeRefusal(w, kind, 409, "Action identifier was already used");
    }
    co_return net::WriteJSON(w, it->second.status, it->second.result);
  }
  // Spacing is checked after the replay path, so replays are never throttled.
  if (now() - s->lastSend < kActionSpacing) {
    co_return writeRefusal(w, kind, 429, "Wait a moment before another action");
  }
  // Every outcome is stored, refusals and uncertain results included, so retrying the same ID
  // never sends a second write.
  auto [status, result] = co_await performPoll(kind, deadline, *s, *in);
  book.byID[in->requestID] = pollReceipt{*in, result, status};
  book.order.push_back(in->requestID);
  // Oldest first eviction: the 33rd receipt drops the first, after which that first ID would run
  // as a new action.
  if (book.order.size() > kMaxReceipts) {
    book.byID.erase(book.order.front());
    book.order.pop_front();
  }
  net::WriteJSON(w, status, result);
}

Task<std::pair<int, std::string>> Service::performPoll(const pollKindSpec& kind,
                                                       const core::Scope& scope, Session& s,
                                                       const pollInput& in) {
  const std::string& account = s.user.UserID;
  HelixAnswer listed = co_await helix(
      scope, s, "GET",
      std::string(kind.path) + "?broadcaster_id=" + net::QueryEscape(account) + "&first=20");
  core::Result<std::vector<providerItem>> items = core::Error("no answer");
  // A fresh listing under the same lock; if it fails to decode, nothing is written.
  if (listed.ok && listed.status == 200) items = kind.decode(listed.body, account, kReadSize);
  if (!items) co_return refusal(kind, 502, kind.verifyFailed);
  std::string method = "PATCH";
  if (in.action == "CREATE") {
    // A create is refused while any poll is ACTIVE, or any prediction ACTIVE or LOCKED.
    const bool open = std::any_of(items->begin(), items->end(), [&](const providerItem& item) {
      return item.status == "ACTIVE" ||
             (kind.kind == pollKind::kPrediction && item.status == "LOCKED");
    });
    if (open) co_return refusal(kind, 409, kind.openExists);
    method = "POST";
  } else if (!allowed(kind, in, *items)) {
    co_return refusal(kind, 409, kind.reviewChanged);
  }
  // Set before sending, so a failed or uncertain write still counts toward the spacing.
  s.lastSend = now();
  HelixAnswer a =
      co_await helix(scope, s, method, std::string(kind.path), writeBody(kind, in, account));
  // Twitch's refusal status is passed on with the kind's rejection message.
  if (a.ok && rejection(a.status)) co_return refusal(kind, a.status, kind.rejected);
  if (a.ok && a.status == 200) {
    // The answer must decode as exactly one item under the listing's checks and then prove the
    // requested change.
    auto answered = kind.decode(a.body, account, 1);
    if (answered && answered->size() == 1 && proves(kind, in, (*answered)[0])) {
      co_return std::pair{200, resultBody(kind, true, false, "", &(*answered)[0])};
    }
  }
  // Everything else, a transport failure, another status or an answer that proves nothing, is 502
  // with uncertain set; nothing is retried.
  co_return std::pair{502, resultBody(kind, false, true, kind.outcomeUncertain)};
}

}  // namespace murlow::auth
