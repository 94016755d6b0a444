// "POST /api/auth/automod/decision": allows or denies one held message of the account's live
// AutoMod hub, at most once per request ID, and says when Twitch's answer proves nothing.
#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/private_hub.hpp"
#include "auth/service.hpp"
#include "core/crypto.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "net/headers.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

// The same bound is used for reading the body and for parsing it. A body over 8192 bytes fails
// ReadBody and is answered with 400, just like a malformed one.
constexpr std::size_t kDecisionBodyLimit = 8192;
// A flat object of texts.
constexpr std::size_t kDecisionBodyDepth = 1;
// The bound passed to keepReceipt for this session's AutoMod receipts.
constexpr std::size_t kMaxDecisionReceipts = 32;
// Measured from the session's lastSend. lastSend moves only when a hub row is claimed, so a
// refused or unavailable decision does not restart the wait.
constexpr auto kDecisionSpacing = 1s;
constexpr auto kDecisionDeadline = 15s;
constexpr std::string_view kAutoModScope = "moderator:manage:automod";

constexpr std::string_view kUnavailable =
    "Held message is unavailable; connect and review the private queue";
constexpr std::string_view kRejected =
    "Twitch rejected the AutoMod decision; check scope/role or held-message state";
constexpr std::string_view kUncertain =
    "AutoMod decision outcome is uncertain; check Twitch before another action";
constexpr std::string_view kPermissionLost =
    "AutoMod permission unavailable; grant consent and reconnect";

// Sends an error-only result. Refusals written through here skip the receipt at the end, so a
// later request with the same ID is judged afresh.
void refuse(net::ResponseWriter& w, int status, std::string_view text) {
  writeSend(w, status, sendResult{.error = std::string(text)});
}

// Ends `call_scope` once `hub_scope` ends; the caller cancels `hub_scope` when done.
Task<void> cancelWith(core::Scope hub_scope, core::Scope call_scope) {
  // Returns when the hub's lifetime ends or when the caller cancels `hub_scope`. In the second
  // case the Helix call has already returned, so cancelling `call_scope` changes nothing.
  co_await hub_scope.Wait();
  call_scope.Cancel();
}

// Only these statuses count as Twitch refusing the decision. Any other status is treated as
// uncertain, including a 2xx other than 204 and every 5xx.
bool rejectedStatus(int status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
    case 429:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<autoModInput> decodeDecision(std::string_view body) {
  auto v =
      core::ParseJson(body, {.max_bytes = kDecisionBodyLimit, .max_depth = kDecisionBodyDepth});
  if (!v) return std::nullopt;
  autoModInput in;
  core::ObjectReader r(*v);
  r.Optional("account", in.account)
      .Optional("channel", in.channel)
      .Optional("broadcasterID", in.broadcasterID)
      .Optional("userID", in.userID)
      .Optional("messageID", in.messageID)
      .Optional("eventID", in.eventID)
      .Optional("epoch", in.epoch)
      .Optional("action", in.action)
      .Optional("requestID", in.requestID);
  // The epoch goes through the request-ID check too. The action must be exactly "ALLOW" or "DENY";
  // a lowercase "allow" is refused.
  if (!r.Finish() || !validLogin(in.channel) || !numericID(in.account) ||
      !numericID(in.broadcasterID) || !numericID(in.userID) || !validMessageID(in.messageID) ||
      !validMessageID(in.eventID) || !validRequestID(in.epoch) || !validRequestID(in.requestID) ||
      (in.action != "ALLOW" && in.action != "DENY")) {
    return std::nullopt;
  }
  return in;
}

Task<void> Service::autoModDecision(net::ResponseWriter& w, net::Request& r,
                                    const core::Scope& scope) {
  // These checks all run before the body is read, so a wrong origin, no session or a non-JSON type
  // never costs a body read.
  if (!sameOrigin(r)) co_return refuse(w, 403, "Invalid request origin");
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return refuse(w, 401, "Log in for private AutoMod decisions");
  if (!net::JSONMediaType(r.Header().Get("Content-Type"))) {
    co_return refuse(w, 415, "Expected a JSON decision");
  }
  auto body = co_await r.ReadBody(kDecisionBodyLimit);
  std::optional<autoModInput> in;
  if (body) in = decodeDecision(*body);
  if (!in) co_return refuse(w, 400, "Invalid private decision identifiers or action");

  // One decision of this session at a time: spacing and receipts stay exact.
  auto guard = co_await s->mu.Lock(scope);
  if (!guard) co_return refuse(w, 503, "Decisions are busy; nothing was sent");
  // The session is looked up and checked again after the wait for the lock, because it may have
  // been replaced meanwhile. The body's account must also be the session's user.
  bool valid = lookup(r) == s;
  if (valid) valid = co_await check(scope, *s, now());
  if (!valid || in->account != s->user.UserID) {
    co_return refuse(w, 401, "Account session changed; review again");
  }
  if (!core::ConstantTimeEqual(r.Header().Get("X-CSRF-Token"), s->csrf)) {
    co_return refuse(w, 403, "Session request rejected; reload before deciding");
  }
  if (!HasScope(s->user.Scopes, kAutoModScope)) {
    co_return refuse(w, 403, "Grant moderator:manage:automod and reconnect");
  }
  // A repeated request ID with identical input gets the stored status and result and no second
  // call. The same ID with any other input is 409. This runs before the spacing check, so a replay
  // is never throttled.
  if (auto it = s->autoModReceipts.find(in->requestID); it != s->autoModReceipts.end()) {
    if (it->second.input != *in) co_return refuse(w, 409, "Decision identifier was already used");
    co_return writeSend(w, it->second.status, it->second.result);
  }

  std::shared_ptr<autoModHub> hub;
  // The hub is found by account. It is dropped unless this session created it, it is still
  // running, and its channel and broadcaster match the body. A fresh login-to-ID resolution must
  // agree as well; a failed resolution also drops it.
  if (auto it = autoModHubs_.find(in->account); it != autoModHubs_.end()) hub = it->second;
  if (hub &&
      (!hub->createdBy(s) || hub->lifetime().Done() || hub->common().channel != in->channel ||
       hub->common().broadcaster != in->broadcasterID)) {
    hub.reset();
  }
  if (hub) {
    std::optional<std::string> resolved = co_await resolveUser(scope, *s, in->channel);
    if (resolved != in->broadcasterID) hub.reset();
  }
  const Time t = now();
  if (t - s->lastSend < kDecisionSpacing) {
    w.Header().Set("Retry-After", "1");
    co_return refuse(w, 429, "Wait a moment before deciding again");
  }

  sendResult result;
  // Without a usable hub the answer is this 409. It still reaches the receipt below, so retrying
  // the same ID repeats it.
  int status = failed(result, 409, kUnavailable);
  if (hub) {
    // begin claims the held row for this request. Its refusal text becomes the 409, and lastSend
    // is only updated after a successful claim.
    auto row =
        hub->common().begin(in->epoch, in->messageID, in->eventID, in->userID, in->requestID, t);
    if (!row) {
      status = failed(result, 409, row.error().Text());
    } else {
      hub->notifyLocked();
      s->lastSend = t;
      core::JsonWriter json;
      json.BeginObject()
          .Field("action", in->action)
          .Field("msg_id", in->messageID)
          .Field("user_id", s->user.UserID)
          .EndObject();
      // Ends with the request's deadline, or at once when the hub ends.
      const core::Scope call = scope.WithTimeout(kDecisionDeadline);
      // `watch` is a child of the hub's lifetime. The spawned task cancels `call` when the hub
      // ends, and cancelling `watch` afterwards lets that task finish.
      const core::Scope watch = hub->lifetime().Child();
      wg_.Spawn(cancelWith(watch, call));
      HelixAnswer a =
          co_await helix(call, *s, "POST", "/moderation/automod/message", json.TakeText());
      watch.Cancel();
      call.Cancel();
      privatefeed::Outcome outcome = privatefeed::Outcome::kUncertain;
      // Only a whole answer with 204 confirms the decision. An answer that did not arrive whole is
      // always uncertain.
      if (a.ok && a.status == 204) {
        outcome = privatefeed::Outcome::kConfirmed;
        result = sendResult{.command = true, .sent = true};
        status = 200;
      } else if (a.ok && rejectedStatus(a.status)) {
        outcome = privatefeed::Outcome::kRejected;
        status = failed(result, a.status, kRejected);
      } else {
        status = uncertain(result, kUncertain);
      }
      hub->common().finish(in->messageID, in->requestID, outcome);
      // A 401 or 403 from Twitch means the permission is gone. The hub is invalidated and notified
      // before its lifetime is cancelled, so watchers see the reason before it ends.
      const bool denied = status == 401 || status == 403;
      if (denied) hub->invalidateLocked(kPermissionLost);
      hub->notifyLocked();
      if (denied) hub->lifetime().Cancel();
    }
  }
  // Every outcome that reaches here is kept under the request ID, including unavailable and
  // uncertain ones.
  keepReceipt(s->autoModReceipts, s->autoModReceiptOrder, in->requestID,
              autoModReceipt{*in, result, status}, kMaxDecisionReceipts);
  writeSend(w, status, result);
}

}  // namespace murlow::auth
