// Chat sends of a signed-in browser: the checks before any lock, the session's receipts that
// answer a repeated request ID without sending again, the one-second spacing, and the posting
// of a plain message through Helix.
#include <boost/json/object.hpp>

#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/service.hpp"
#include "core/crypto.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/utf8.hpp"
#include "net/headers.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

// Shared by ReadBody and the JSON parser, so a body over 8192 bytes is refused with the same 400
// "Invalid message request" as a malformed one.
constexpr std::size_t kSendBodyLimit = 8192;
// A flat object of texts.
constexpr std::size_t kSendBodyDepth = 1;
// Counted in code points, not bytes, by messageAllowed.
constexpr std::size_t kMaxMessageLength = 500;
// The bound handed to keepReceipt along with the session's receiptOrder.
constexpr std::size_t kMaxReceipts = 32;
// A send less than this after the session's last accepted send gets 429 with Retry-After: 1.
constexpr auto kSendSpacing = 1s;

// The body carries only the error and the always-written "sent" field of an otherwise default
// sendResult.
void refuse(net::ResponseWriter& w, int status, std::string_view text) {
  writeSend(w, status, sendResult{.error = std::string(text)});
}

// The body as the browser sent it: exactly one object of the listed texts.
std::optional<sendInput> decodeInput(std::string_view body) {
  // Depth 1 means any nested object or array in the body fails the parse.
  auto v = core::ParseJson(body, {.max_bytes = kSendBodyLimit, .max_depth = kSendBodyDepth});
  if (!v) return std::nullopt;
  sendInput in;
  core::ObjectReader r(*v);
  r.Optional("channel", in.channel)
      .Optional("message", in.message)
      .Optional("replyID", in.replyID)
      .Optional("requestID", in.requestID)
      .Optional("expectedStreamID", in.expectedStreamID)
      .Optional("expectedBroadcastRevision", in.expectedBroadcastRevision)
      .Optional("expectedBroadcasterID", in.expectedBroadcasterID)
      .Optional("expectedTargetID", in.expectedTargetID);
  // Finish is called without UnknownMembers::kIgnore (unlike the Helix reply in deliver), so the
  // reader's default decides about members not listed here.
  if (!r.Finish()) return std::nullopt;
  return in;
}

// The refusal of the first identifier that is malformed, or nothing.
std::optional<std::string_view> identifierRefusal(const sendInput& in) {
  // requestID and channel are always validated, so an absent one (left empty) must pass its
  // validator or the request is refused; replyID is checked only when present.
  if (!validLogin(in.channel) || !validRequestID(in.requestID) ||
      (!in.replyID.empty() && !validMessageID(in.replyID))) {
    return "Invalid channel or message identifier";
  }
  // The broadcast revision uses the request-ID format; each group's refusal is returned before the
  // next group is looked at.
  if ((!in.expectedStreamID.empty() && !validMessageID(in.expectedStreamID)) ||
      (!in.expectedBroadcastRevision.empty() && !validRequestID(in.expectedBroadcastRevision))) {
    return "Invalid broadcaster review context";
  }
  if ((!in.expectedBroadcasterID.empty() && !numericID(in.expectedBroadcasterID)) ||
      (!in.expectedTargetID.empty() && !numericID(in.expectedTargetID))) {
    return "Invalid expected moderation identity";
  }
  return std::nullopt;
}

// All four must hold: "   " trims to empty and is refused, as is a 501-code-point message or one
// with a line break or other control character.
bool messageAllowed(std::string_view message) {
  return core::ValidUtf8(message) && !core::TrimSpace(message).empty() &&
         core::CountCodePoints(message) <= kMaxMessageLength && !hasControl(message);
}

// The send route reads a command where the browser's Twitch chat would: a leading "/", or a
// first word ".w" (which no command accepts, so such lines are never posted as text).
bool looksLikeCommand(std::string_view trimmed) {
  // Example: ".W bob hi" has first word ".W", which folds to ".w", so it is a command; ".whisper
  // bob" is not and is posted as text.
  if (trimmed.starts_with('/')) return true;
  std::size_t end = 0;
  while (end < trimmed.size() && core::SpaceAt(trimmed, end) == 0) ++end;
  return net::EqualFold(trimmed.substr(0, end), ".w");
}

// Stores the input, result and status under the request ID so a repeat of the same request is
// answered identically without sending again.
void remember(Session& s, const sendInput& in, const sendResult& result, int status) {
  keepReceipt(s.receipts, s.receiptOrder, in.requestID, receipt{in, result, status}, kMaxReceipts);
}

}  // namespace

// Empty texts and false flags are left out, retryAfter only when set; "sent" is always written so
// the browser can tell a failure apart.
std::string sendResultBody(const sendResult& r) {
  core::JsonWriter j;
  j.BeginObject();
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) j.Field(key, v);
  };
  auto flag = [&](std::string_view key, bool v) {
    if (v) j.Field(key, true);
  };
  text("resourceID", r.resourceID);
  text("url", r.url);
  text("editURL", r.editURL);
  text("detail", r.detail);
  if (r.retryAfter) j.Field("retryAfter", *r.retryAfter);
  flag("whisper", r.whisper);
  text("recipient", r.recipient);
  flag("action", r.action);
  flag("command", r.command);
  j.Field("sent", r.sent);
  text("messageID", r.messageID);
  text("error", r.error);
  flag("uncertain", r.uncertain);
  j.EndObject();
  return j.TakeBody();
}

void writeSend(net::ResponseWriter& w, int status, const sendResult& result) {
  net::WriteJSON(w, status, sendResultBody(result));
}

// Returns `status` so callers can co_return it directly.
int failed(sendResult& result, int status, std::string_view text) {
  result.sent = false;
  result.error = text;
  return status;
}

// 502 with the uncertain flag: Twitch may have posted, so the browser is told to check chat rather
// than retry blindly.
int uncertain(sendResult& result, std::string_view text) {
  failed(result, 502, text);
  result.uncertain = true;
  return 502;
}

// 400 and 422 both become 422. An unlisted status is uncertain only at the posting step; at the
// lookup step nothing was posted, so it is a plain 502.
int sendFailure(sendResult& result, int status, helixStep step) {
  switch (status) {
    case 400:
    case 422:
      return failed(result, 422, "Twitch rejected the message; check its text and reply target");
    case 401:
      return failed(result, 401, "Session expired; log in again");
    case 403:
      return failed(result, 403, "Twitch does not permit you to send in this channel");
    case 429:
      return failed(result, 429, "Twitch rate limit reached; wait before trying again");
    default:
      if (step == helixStep::kPosting) {
        return uncertain(result,
                         "Delivery could not be confirmed; check chat before sending again");
      }
      return failed(result, 502, "Channel lookup unavailable; message was not sent");
  }
}

// Every check that needs no lock runs first, so a bad request never waits behind another send of
// the session.
Task<void> Service::send(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  if (!sameOrigin(r)) co_return refuse(w, 403, "Invalid request origin");
  // Digested once and reused after the lock wait, so the cookie is not digested again.
  const std::optional<core::Sha256Digest> key = sessionKey(r);
  std::shared_ptr<Session> s = lookup(key);
  if (!s) co_return refuse(w, 401, "Log in with Twitch to send messages");
  if (!net::JSONMediaType(r.Header().Get("Content-Type"))) {
    co_return refuse(w, 415, "Expected a JSON message");
  }
  auto body = co_await r.ReadBody(kSendBodyLimit);
  std::optional<sendInput> in;
  if (body) in = decodeInput(*body);
  if (!in) co_return refuse(w, 400, "Invalid message request");
  if (auto refusal = identifierRefusal(*in)) co_return refuse(w, 400, *refusal);
  if (!messageAllowed(in->message)) {
    co_return refuse(w, 400, "Use 1–500 characters without line breaks or control characters");
  }
  // Only text that looks like a command is parsed here; a ".w" line always fails and never reaches
  // deliver.
  if (std::string_view trimmed = core::TrimSpace(in->message); looksLikeCommand(trimmed)) {
    if (auto c = parseCommand(trimmed); !c) co_return refuse(w, 400, c.error().Text());
  }

  // From here on one send of this session at a time: spacing and receipts stay exact.
  auto guard = co_await s->mu.Lock(scope);
  // The request ran out of time or the service is closing before this send's turn came.
  if (!guard) co_return refuse(w, 503, "Sending is busy; message was not sent");
  // While this request waited for the lock, a logout or new sign-in may have replaced the session;
  // comparing pointers catches it.
  if (lookup(key) != s) co_return refuse(w, 401, "Account session changed; reload before sending");
  // Checked under the lock against the session the request will actually use.
  if (!core::ConstantTimeEqual(r.Header().Get("X-CSRF-Token"), s->csrf)) {
    co_return refuse(w, 403, "Session request rejected; reload and try again");
  }
  // A failed check clears the cookie (age -1 sends an empty value with max_age -1).
  if (!co_await check(scope, *s, now())) {
    cookie(w, kSessionCookie, "", -1);
    co_return refuse(w, 401, "Session expired; log in again");
  }
  // Receipts come before spacing, so retrying a finished request replays its answer even within
  // the second; reusing the ID for different input is 409.
  if (auto it = s->receipts.find(in->requestID); it != s->receipts.end()) {
    if (it->second.input != *in) {
      co_return refuse(w, 409, "Request identifier was already used for another message");
    }
    co_return writeSend(w, it->second.status, it->second.result);
  }
  const Time t = now();
  // Example: lastSend at 10.0 s, t at 10.4 s, difference 0.4 s is below 1 s, so 429.
  if (t - s->lastSend < kSendSpacing) {
    w.Header().Set("Retry-After", "1");
    co_return refuse(w, 429, "Wait a moment before sending again");
  }
  // Set before delivery, so a failed delivery still counts toward the spacing.
  s->lastSend = t;
  sendResult result;
  const int status = co_await deliver(scope, *s, *in, result);
  // Every outcome of deliver is remembered, failures included; the refusals above are not.
  remember(*s, *in, result, status);
  writeSend(w, status, result);
}

Task<int> Service::deliver(const core::Scope& scope, Session& s, const sendInput& in,
                           sendResult& result) {
  const std::string_view trimmed = core::TrimSpace(in.message);
  // Only a leading "/" routes to commands; send has already refused any command line that does not
  // parse.
  if (trimmed.starts_with('/')) {
    auto c = parseCommand(trimmed);
    // /me goes through the personal chat connection; every other slash command goes to command().
    if (c && c->name == "/me") co_return co_await action(scope, s, *c, in, result);
    co_return co_await command(scope, s, in, result);
  }
  userLookup channel = co_await lookupUser(scope, s, in.channel);
  // No answer at all from the lookup; a non-200 answer is mapped by sendFailure at the lookup
  // step.
  if (!channel.ok) {
    co_return failed(result, 502, "Could not look up channel; message was not sent");
  }
  if (channel.status != 200) co_return sendFailure(result, channel.status, helixStep::kLookup);
  // A 200 that names no user means the channel does not exist.
  if (channel.id.empty()) co_return failed(result, 404, "Channel not found; message was not sent");

  core::JsonWriter body;
  body.BeginObject()
      .Field("broadcaster_id", channel.id)
      .Field("sender_id", s.user.UserID)
      .Field("message", in.message);
  // Sent only when the browser gave a reply target.
  if (!in.replyID.empty()) body.Field("reply_parent_message_id", in.replyID);
  body.EndObject();
  HelixAnswer posted = co_await helix(scope, s, "POST", "/chat/messages", body.TakeText());
  constexpr std::string_view kUnconfirmed =
      "Delivery could not be confirmed; check chat before sending again";
  // The POST may have reached Twitch, so a missing answer cannot be called a failure.
  if (!posted.ok) co_return uncertain(result, kUnconfirmed);
  if (posted.status != 200) co_return sendFailure(result, posted.status, helixStep::kPosting);

  auto entry = onlyEntry(posted.body);
  std::string id;
  bool isSent = false;
  const boost::json::object* dropReason = nullptr;
  // After a 200, any reply that is not one readable entry with is_sent counts as unconfirmed, not
  // failed.
  if (!entry) co_return uncertain(result, kUnconfirmed);
  // Other members of Twitch's entry are skipped; only is_sent is required.
  core::ObjectReader reader(*entry, core::UnknownMembers::kIgnore);
  reader.Optional("message_id", id).Required("is_sent", isSent).Optional("drop_reason", dropReason);
  if (!reader.Finish()) co_return uncertain(result, kUnconfirmed);
  // Twitch answered definitely that nothing was sent, so this is a plain failure, not uncertain.
  if (!isSent) {
    co_return failed(result, 422,
                     "Twitch did not send the message; check channel chat restrictions");
  }
  // Even with is_sent true, a malformed message ID leaves delivery unconfirmed.
  if (!validMessageID(id)) co_return uncertain(result, kUnconfirmed);
  result.sent = true;
  result.messageID = std::move(id);
  co_return 200;
}

}  // namespace murlow::auth
