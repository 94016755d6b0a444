#include "auth/service.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "auth/internal.hpp"
#include "auth/oauth.hpp"
#include "net/cookie.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

namespace urls = boost::urls;

constexpr int kDefaultSubscriptions = 96;
constexpr int kMaxSubscriptions = 96;
constexpr int kDefaultWorkspaceChannels = 12;
constexpr int kMaxWorkspaceChannels = 24;
constexpr auto kClientTimeout = 10s;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void normalise(Config& cfg) {
  if (cfg.ChatSubscriptions == 0) cfg.ChatSubscriptions = kDefaultSubscriptions;
  cfg.ChatSubscriptions = std::clamp(cfg.ChatSubscriptions, 1, kMaxSubscriptions);
  if (cfg.WorkspaceChannels == 0) cfg.WorkspaceChannels = kDefaultWorkspaceChannels;
  cfg.WorkspaceChannels = std::clamp(cfg.WorkspaceChannels, 1, kMaxWorkspaceChannels);
  cfg.WorkspaceChannels = std::min(cfg.WorkspaceChannels, cfg.ChatSubscriptions);
}

// Checks the public URL and answers it with its host in lower case, as browsers write Origin.
core::Result<urls::url> publicOrigin(const Config& cfg) {
  auto url = urls::parse_uri(cfg.PublicURL);
  if (!url || url->encoded_host().empty() || url->has_userinfo() || url->has_query() ||
      url->has_fragment() || (!url->encoded_path().empty() && url->encoded_path() != "/")) {
    return core::Error("MURLOW_PUBLIC_URL must be an origin");
  }
  // Compared as written: "LOCALHOST" is not taken for loopback.
  const std::string_view name = url->encoded_host_address();
  const bool loopback = name == "localhost" || name == "127.0.0.1" || name == "::1";
  const std::string_view scheme = url->scheme();
  if (!(scheme == "https" || (scheme == "http" && loopback))) {
    return core::Error("MURLOW_PUBLIC_URL requires HTTPS except on loopback");
  }
  if (cfg.PublicClient && (!loopback || !cfg.ClientSecret.empty())) {
    return core::Error("public Twitch clients require a loopback origin and no client secret");
  }
  urls::url origin(*url);
  origin.set_encoded_host(lower(url->encoded_host()));
  return origin;
}

}  // namespace

std::string ClientAddress(std::string_view remote) {
  if (remote.starts_with('[')) return std::string(remote.substr(1, remote.find(']') - 1));
  if (std::count(remote.begin(), remote.end(), ':') == 1) {
    remote = remote.substr(0, remote.find(':'));
  }
  return std::string(remote);
}

core::Result<std::unique_ptr<Service>> Service::New(Config cfg, const core::Scope& parent,
                                                    core::Clock clock) {
  normalise(cfg);
  if (!cfg.PublicClient && cfg.ClientID.empty() != cfg.ClientSecret.empty()) {
    return core::Error("set both TWITCH_CLIENT_ID and TWITCH_CLIENT_SECRET");
  }
  auto origin = publicOrigin(cfg);
  if (!origin) return origin.error();
  cfg.PublicURL = std::string_view(origin->buffer());
  // Redirects are answered as they are, never followed.
  net::ClientOptions client_options;  // field by field, as GCC 12 at -O3 wants it
  client_options.timeout = kClientTimeout;
  // A connection kept for each request that may be running, on Helix and on the OAuth host:
  // fresh connections cost more than the calls they carry.
  client_options.idle_per_host = kLimitedSlots;
  client_options.max_idle = 2 * kLimitedSlots;
  auto client = net::Client::New(std::move(client_options));
  if (!client) return client.error();
  std::unique_ptr<Service> service(
      new Service(std::move(cfg), parent, std::move(*client), std::move(clock)));
  service->secure_ = origin->scheme() == "https";
  service->originHost_ = lower(origin->encoded_host_and_port());
  service->wg_.Spawn(service->maintenance());
  return service;
}

Service::Service(Config cfg, const core::Scope& parent, net::Client client, core::Clock clock)
    : cfg_(std::move(cfg)),
      origin_(WithoutTrailingSlash(cfg_.PublicURL)),
      client_(std::move(client)),
      slots_(kLimitedSlots),
      wg_(parent),
      clock_(std::move(clock)),
      chatBudget_(chatlimits::Capacity(cfg_.ChatSubscriptions), kMaxChatAccounts),
      ircSlots_(kPersonalSlots) {}

Service::~Service() {
  // Close() has ended everything that could still point here; this only stops what a test
  // left running without it.
  wg_.GetScope().Cancel();
}

void Service::Register(net::Router& mux) {
  mux.Handle("GET /api/auth/login", limit(&Service::login));
  mux.Handle("GET /api/auth/callback", limit(&Service::callback));
  mux.Handle("POST /api/auth/device", limit(&Service::pollDeviceLogin));
  mux.Handle("GET /api/auth/session", limit(&Service::status));
  mux.Handle("POST /api/auth/logout", limit(&Service::logout));
  mux.Handle("POST /api/chat/send", limit(&Service::send));
  mux.Handle("GET /api/auth/chat", net::Bind(this, &Service::personalChat));
  mux.Handle("GET /api/auth/chat-admission", net::Bind(this, &Service::personalAdmission));
  mux.Handle("GET /api/auth/whispers", net::Bind(this, &Service::whispers));
  mux.Handle("GET /api/auth/broadcaster-context", limit(&Service::broadcastContextEndpoint));
  mux.Handle("GET /api/auth/polls", limit(&Service::polls));
  mux.Handle("POST /api/auth/polls", limit(&Service::pollAction));
  mux.Handle("GET /api/auth/predictions", limit(&Service::predictions));
  mux.Handle("POST /api/auth/predictions", limit(&Service::predictionAction));
  mux.Handle("GET /api/auth/moderation-context", limit(&Service::moderationContext));
  mux.Handle("GET /api/auth/discovery", limit(&Service::discovery));
  mux.Handle("GET /api/auth/emotes", limit(&Service::emotes));
  mux.Handle("GET /api/auth/automod/events", net::Bind(this, &Service::autoModEvents));
  mux.Handle("GET /api/auth/suspicious/events", net::Bind(this, &Service::suspiciousEvents));
  mux.Handle("GET /api/auth/user-holds/events", net::Bind(this, &Service::userHoldEvents));
  mux.Handle("GET /api/auth/chat-context/events", net::Bind(this, &Service::chatContextEvents));
  mux.Handle("POST /api/auth/automod/decision", limit(&Service::autoModDecision));
}

// Every task counted in wg_ is bound to the service lifetime or to a linked scope, both
// cancelled here, so the wait is short and needs no bound of its own; it must not be cut short
// either, as those tasks still use the service.
Task<core::Result<void>> Service::Close([[maybe_unused]] const core::Scope& scope) {
  if (closing_) co_return core::Ok();
  closing_ = true;
  for (const core::Scope& linked : linked_) linked.Cancel();
  co_await wg_.Close();
  client_.CloseIdleConnections();
  pending_.clear();
  sessions_.clear();
  co_return core::Ok();
}

Service::linkedScope::linkedScope(Service& service, const core::Scope& parent,
                                  std::optional<core::Scope::Clock::duration> timeout)
    : service_(service),
      entry_(service.linked_.insert(service.linked_.end(),
                                    timeout ? parent.WithTimeout(*timeout) : parent.Child())) {
  if (service.wg_.GetScope().Done()) entry_->Cancel();
}

Service::linkedScope::~linkedScope() {
  entry_->Cancel();
  service_.linked_.erase(entry_);
}

net::Handler Service::limit(limitedHandler next) {
  return [this, next](net::ResponseWriter& w, net::Request& r) { return limited(next, w, r); };
}

Task<void> Service::limited(limitedHandler next, net::ResponseWriter& w, net::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  co_await withSlot(next, w, r);
  // Sent after the slot is back: a slow browser holds no account request slot.
  co_await net::Finish(w, "account response closed");
}

Task<void> Service::withSlot(limitedHandler next, net::ResponseWriter& w, net::Request& r) {
  auto slot = slots_.TryTake();
  if (!slot) co_return net::Error(w, "authentication busy", 503);
  // Counted, so that Close also waits for limited requests it has cancelled.
  auto counted = wg_.Add();
  linkedScope scope(*this, r.Scope(), kLimitedDeadline);
  co_await (this->*next)(w, r, scope.get());
}

void Service::cookie(net::ResponseWriter& w, std::string_view name, std::string_view value,
                     int age) const {
  net::Cookie c{.name = std::string(name),
                .value = age < 0 ? std::string() : std::string(value),
                .path = "/",
                .max_age = age < 0 ? -1 : age,
                .secure = secure_,
                .http_only = true,
                .same_site = net::SameSite::kLax};
  net::SetCookie(w, c);
}

bool Service::sameHost(const net::Request& r) const {
  return !originHost_.empty() && core::ConstantTimeEqual(lower(r.Host()), originHost_);
}

bool Service::sameOrigin(const net::Request& r) const {
  return sameHost(r) && core::ConstantTimeEqual(r.Header().Get("Origin"), origin_);
}

Task<void> Service::maintenance() {
  const core::Scope& life = wg_.GetScope();
  auto next = core::Scope::Clock::now() + kMaintenanceTick;
  for (;;) {
    if (!co_await life.Sleep(next - core::Scope::Clock::now())) co_return;
    co_await maintain(now());
    // Ticks missed while a round ran are dropped.
    const auto current = core::Scope::Clock::now();
    while (next <= current) next += kMaintenanceTick;
  }
}

}  // namespace murlow::auth
