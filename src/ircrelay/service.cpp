/*
 * Runs the relay sessions: a checked network list, a map from network id to its current session,
 * and a task group whose scope parents each session and the lease sweep. Connect makes a session
 * with a fresh random epoch, dials, writes the registration lines and spawns the read loop. Send,
 * ChannelAction and Disconnect act only when the caller's epoch matches the current session. find
 * limits every call to networks owned by the calling account, and Read and Send refresh lastSeen,
 * which the sweep compares against Lease.
 */
#include <algorithm>
#include <cstdlib>

#include "core/random.hpp"
#include "core/utf8.hpp"
#include "ircrelay/config.hpp"
#include "ircrelay/names.hpp"
#include "ircrelay/relay.hpp"
#include "ircrelay/routes.hpp"
#include "ircrelay/session.hpp"

namespace murlow::ircrelay {
namespace {

using namespace std::chrono_literals;

// kMaxText counts bytes, not characters. Sends are limited to 20 in any sliding 60-second window.
constexpr std::size_t kMaxText = 400;
constexpr std::size_t kSendsPerMinute = 20;
constexpr auto kSendWindow = 60s;

const core::Error errUnavailable{"IRC network unavailable for this account"};
const core::Error errConnectRequest{"invalid IRC connection request"};
const core::Error errStopped{"IRC relay stopped"};
const core::Error errBusy{"disconnect before reconnecting"};
const core::Error errCancelled{"IRC connection cancelled"};
const core::Error errRegistration{"IRC registration failed"};
const core::Error errReadFirst{"connect this network first"};
const core::Error errConnectFirst{"connect first"};
const core::Error errText{"IRC message must be 1–400 UTF-8 bytes without control framing"};
const core::Error errChanged{"IRC connection changed; review again"};
const core::Error errTarget{"target is not an approved channel or valid nick"};
const core::Error errRequestUsed{"request ID already used"};
const core::Error errReceipts{"IRC session receipt limit reached; reconnect explicitly"};
const core::Error errRate{"IRC send limit: 20 per minute"};
const core::Error errChannelAction{"invalid IRC channel or connection"};
const core::Error errActionKind{"invalid channel action"};
const core::Error errDisconnectEpoch{"IRC connection changed"};

constexpr std::string_view kDialFailed = "TLS connection unavailable";
constexpr std::string_view kRegistrationUncertain = "Registration write uncertain";
constexpr std::string_view kWriteUncertain = "Write outcome uncertain; never automatically resend";
constexpr std::string_view kByOwner = "Disconnected by owner";
constexpr std::string_view kLeaseExpired = "Browser lease expired; reconnect explicitly";
constexpr std::string_view kShutdown = "Relay shutdown";

// The explicit length of 4 keeps the NUL in the set of refused bytes. "hi\r\nQUIT x" is refused,
// as is any text over 400 bytes or with invalid UTF-8.
bool textValid(std::string_view text) {
  return !text.empty() && text.size() <= kMaxText && core::ValidUtf8(text) &&
         text.find_first_of(std::string_view("\r\n\0\x01", 4)) == std::string_view::npos;
}

// An unset variable gives nullopt; one that is set but empty gives an empty string.
std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

core::Result<std::unique_ptr<Service>> Service::New(Config cfg, const core::Scope& parent,
                                                    Options options) {
  const Getenv env = options.Env ? options.Env : Getenv(&processEnv);
  auto checked = checkNetworks(std::move(cfg.Networks), env);
  if (!checked) return checked.error();
  // The unchecked list is replaced by whatever checkNetworks returns; any failure there stops New.
  cfg.Networks = std::move(*checked);
  // DialOverride takes precedence, and Seams are used only when no override is set.
  Dial dial = options.DialOverride;
  if (!dial) {
    auto built = tlsDialer(std::move(options.Seams));
    if (!built) return core::Error::Wrap("IRC TLS roots", built.error());
    dial = std::move(*built);
  }
  return std::unique_ptr<Service>(
      new Service(std::move(cfg), parent, std::move(options), std::move(dial)));
}

// networks_ refers into cfg_, which is declared and initialized first; copying is deleted, so the
// reference stays bound to this object.
Service::Service(Config cfg, const core::Scope& parent, Options options, Dial dial)
    : cfg_(std::move(cfg)),
      networks_(cfg_.Networks),
      wg_(parent),
      dial_(std::move(dial)),
      clock_(std::move(options.Clock)),
      routes_(std::make_unique<routes>(*this)) {
  // The sweep gets a raw pointer together with the shared flag, and it checks the flag after every
  // sleep before it touches the service.
  if (!networks_.empty()) wg_.Spawn(sweep(this, alive_));
}

Service::~Service() {
  *alive_ = false;
  wg_.GetScope().Cancel();
}

void Service::Register(net::Router& mux, net::Authorize authorize) {
  routes_->Register(mux, std::move(authorize));
}

// Both id and account must match, so another account's network id gives nullptr, which each caller
// turns into a refusal.
const Network* Service::find(std::string_view account, std::string_view id) const {
  for (const auto& n : networks_) {
    if (n.id == id && n.account == account) return &n;
  }
  return nullptr;
}

std::shared_ptr<session> Service::current(std::string_view id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<const Network*> Service::NetworksOf(std::string_view account) const {
  std::vector<const Network*> out;
  for (const auto& n : networks_) {
    if (n.account == account) out.push_back(&n);
  }
  return out;
}

Task<core::Result<View>> Service::Connect(const core::Scope& scope, std::string_view account,
                                          std::string_view id, std::string_view request) {
  const Network* network = find(account, id);
  // An unknown network and an invalid request ID get the same error.
  if (network == nullptr || !requestID(request)) co_return errConnectRequest;
  if (closed_) co_return errStopped;
  std::deque<Message> history;
  if (auto old = current(id)) {
    // A retried connect with the same request ID gets the current view without a second dial. A
    // different ID succeeds only after the old session is unavailable, and that session's history
    // is carried over.
    if (old->connectID == request) co_return old->view();
    if (old->state != kUnavailable) co_return errBusy;
    history = old->messages;
  }
  // The new session replaces the map entry before the dial is awaited, so calls during the dial
  // already see it.
  auto s = std::make_shared<session>(*network, wg_.GetScope().Child(), core::randomHex(),
                                     std::string(request), clock_,
                                     sessionTiming{.welcome = cfg_.Welcome, .idle = cfg_.Idle});
  s->messages = std::move(history);
  sessions_[network->id] = s;
  const auto running = wg_.Add();

  // The dial runs under the caller's scope, not the session's.
  auto conn = co_await dial_(scope, s->network);
  if (!conn) {
    s->end(kDialFailed);
    co_return ErrTLSUnavailable;
  }
  // The session may have ended during the dial (Disconnect, the sweep or Close). In that case the
  // new connection is closed and never stored.
  if (s->scope.Done()) {
    (*conn)->Close();
    co_return errCancelled;
  }
  s->conn = std::move(*conn);
  const std::string& nick = s->network.nick;
  bool registered = true;
  // PASS is sent only when a password is set. Each later line is written only if the one before it
  // succeeded, and any failure ends the session.
  if (!s->network.password.empty())
    registered = bool(co_await s->write("PASS :" + s->network.password));
  if (registered) registered = bool(co_await s->write("NICK " + nick));
  if (registered) registered = bool(co_await s->write("USER " + nick + " 0 * :Tavvik"));
  if (!registered) {
    s->end(kRegistrationUncertain);
    co_return errRegistration;
  }
  // The view returns as soon as the registration lines are written; the read loop handles
  // everything after that.
  wg_.Spawn(session::readLoop(s));
  co_return s->view();
}

core::Result<View> Service::Read(std::string_view account, std::string_view id) {
  if (find(account, id) == nullptr) return errUnavailable;
  auto s = current(id);
  if (!s) return errReadFirst;
  // Reading a snapshot counts as browser activity for the lease.
  s->lastSeen = clock_.Now();
  return s->view();
}

Task<core::Result<Message>> Service::Send(std::string_view account, std::string_view id,
                                          std::string_view epoch, std::string_view request,
                                          std::string_view target, std::string_view text) {
  const Network* network = find(account, id);
  if (network == nullptr) co_return errUnavailable;
  if (!requestID(request) || !textValid(text)) co_return errText;
  auto s = current(id);
  if (!s) co_return errConnectFirst;
  // The lock makes Sends on one session take turns; it fails once the service scope ends.
  auto serial = co_await s->actions.Lock(wg_.GetScope());
  if (!serial) co_return errStopped;
  if (epoch != s->epoch) co_return errChanged;
  // The target is either an approved channel, compared under the IRC fold, or any valid nickname.
  const bool channelTarget = std::any_of(network->channels.begin(), network->channels.end(),
                                         [&](const std::string& c) { return sameName(c, target); });
  if (!channelTarget && !nickname(target)) co_return errTarget;
  // Receipts are looked up before the state check, so a retry after the session ends still gets
  // its stored receipt. The same ID with a different target or text is refused.
  if (auto r = s->receipts.find(request); r != s->receipts.end()) {
    if (r->second.target == target && r->second.text == text) co_return r->second;
    co_return errRequestUsed;
  }
  if (s->state != kConnected) co_return errChanged;
  if (s->receipts.size() >= kMaxReceipts) co_return errReceipts;
  const auto now = clock_.Now();
  while (!s->sends.empty() && now - s->sends.front() >= kSendWindow) s->sends.pop_front();
  if (s->sends.size() >= kSendsPerMinute) co_return errRate;
  // The slot is counted before the write, so a failed write still counts toward the limit.
  s->sends.push_back(now);
  s->lastSeen = now;

  Message line{.id = s->epoch + ":" + std::string(request),
               .target = std::string(target),
               .nick = s->network.nick,
               .text = std::string(text),
               .time = clock_.NowMillis(),
               .delivery = std::string(kPending)};
  const std::string key(request);
  // Recorded as pending before the write, so snapshots during the write show it.
  s->receipts.emplace(key, line);
  s->append(line);

  const bool written = bool(co_await s->write("PRIVMSG " + line.target + " :" + line.text));
  s->settle(key, written ? kSubmitted : kUncertain);
  // A failed write leaves the outcome unknown: the receipt is marked uncertain, the session ends,
  // and nothing is re-sent.
  if (!written) s->end(kWriteUncertain);
  co_return s->receipts.at(key);
}

Task<core::Result<void>> Service::ChannelAction(std::string_view account, std::string_view id,
                                                std::string_view epoch, std::string_view target,
                                                std::string_view kind) {
  const Network* network = find(account, id);
  if (network == nullptr) co_return errUnavailable;
  auto s = current(id);
  if (!s) co_return errConnectFirst;
  const bool approved = std::any_of(network->channels.begin(), network->channels.end(),
                                    [&](const std::string& c) { return sameName(c, target); });
  // An epoch mismatch, a session that is not connected and an unapproved channel all get the same
  // error. The target is sent as given, not folded.
  if (epoch != s->epoch || s->state != kConnected || !approved) co_return errChannelAction;
  if (kind == "join") co_return co_await s->write("JOIN " + std::string(target));
  if (kind == "part") co_return co_await s->write("PART " + std::string(target));
  co_return errActionKind;
}

core::Result<void> Service::Disconnect(std::string_view account, std::string_view id,
                                       std::string_view epoch) {
  if (find(account, id) == nullptr) return errUnavailable;
  auto s = current(id);
  // With no session, Disconnect succeeds whatever epoch was sent.
  if (!s) return core::Ok();
  if (epoch != s->epoch) return errDisconnectEpoch;
  s->end(kByOwner);
  return core::Ok();
}

Task<void> Service::sweep(Service* self, std::shared_ptr<bool> alive) {
  const core::Scope scope = self->wg_.GetScope();
  const auto every = self->cfg_.SweepEvery;
  // Stops when the sleep reports the scope ended or the service is gone. Any session idle longer
  // than Lease is ended, whatever its state.
  while (co_await scope.Sleep(every) && *alive) {
    const auto now = self->clock_.Now();
    for (const auto& [id, s] : self->sessions_) {
      if (now - s->lastSeen > self->cfg_.Lease) s->end(kLeaseExpired);
    }
  }
}

Task<core::Result<void>> Service::Close(const core::Scope&) {
  // closed_ makes later Connects fail, and sessions are ended only on the first call. Every call
  // still waits for the group.
  if (!closed_) {
    closed_ = true;
    for (const auto& [id, s] : sessions_) s->end(kShutdown);
  }
  co_await wg_.Close();
  co_return core::Ok();
}

}  // namespace murlow::ircrelay
