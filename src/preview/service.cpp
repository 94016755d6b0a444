/*
 * Turns chat text into preview cards while bounding the cost. LoadFor first turns the text into a
 * target address and answers from cache_ while that entry is unexpired. Failing that, it joins a
 * flight already fetching the same key. Only after both does it charge the caller's window and
 * take one of the fetch slots. A new fetch registers a flight and runs fetch under a ten-second
 * limit. It then stores the success, or any failure other than cancellation, with an expiry, hands
 * the result to waiters by cancelling the flight's timer, and removes the flight.
 */
#include "preview/service.hpp"

#include <boost/asio/steady_timer.hpp>

#include "preview/internal.hpp"

namespace murlow::preview {

namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 60s;
constexpr auto kFetchLimit = 10s;
constexpr auto kFailureLifetime = 60s;

// Cancelled or timed-out fetches are returned but not cached (see LoadFor), since they say nothing
// about the address itself.
bool cancellation(const core::Error& e) {
  return e.Is(core::ErrCanceled) || e.Is(core::ErrDeadlineExceeded);
}

// The client every preview request goes through: public destinations only, redirects
// judged like the first address.
core::Result<net::Client> publicClient(const Options& options) {
  // Field by field: GCC 12 misjudges the function member of a braced temporary here.
  net::ClientOptions o;
  o.timeout = 10s;
  o.body_limit = 512 * 1024;
  o.redirects.follow = 5;
  // Each redirect hop is run through Target again, so a hop Target rejects fails the whole request
  // with Target's error.
  o.redirects.check = [](const net::ClientRequest& next, int) -> core::Result<void> {
    if (auto t = Target(next.url); !t) return t.error();
    return core::Ok();
  };
  o.dial = dialPublic(options.Net, 5s);
  o.tls = options.TLS;
  o.tls_handshake_timeout = 5s;
  o.header_timeout = 5s;
  o.idle_per_host = 4;
  o.max_idle = 16;
  o.idle_timeout = 30s;
  o.user_agent = "";
  return net::Client::New(std::move(o));
}

}  // namespace

// Shared by the fetching call and its waiters. The timer expires at time_point::max, so waiters
// wake only when the fetcher cancels it or their own scope ends.
struct Service::flight {
  explicit flight(const Executor& executor)
      : done(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  std::optional<core::Result<Card>> result;
};

core::Result<std::unique_ptr<Service>> Service::New(Config cfg, Options options) {
  auto client = publicClient(options);
  if (!client) return core::Error::Wrap("preview HTTP client", client.error());
  return std::unique_ptr<Service>(
      new Service(std::move(cfg), std::move(options), std::move(*client)));
}

Service::Service(Config cfg, Options options, net::Client client)
    : cfg_(std::move(cfg)), clock_(std::move(options.Clock)), client_(std::move(client)) {}

Service::~Service() = default;

Task<core::Result<void>> Service::Close(const core::Scope&) {
  client_.CloseIdleConnections();
  co_return core::Ok();
}

Task<core::Result<Card>> Service::LoadFor(const core::Scope& scope, std::string_view text,
                                          std::string caller) {
  auto target = Target(text);
  if (!target) co_return target.error();
  const std::string key(target->buffer());
  const auto now = clock_.Now();

  if (auto it = cache_.find(key); it != cache_.end() && it->second.until > now) {
    if (it->second.err) co_return *it->second.err;
    co_return it->second.card;
  }

  if (auto it = flights_.find(key); it != flights_.end()) {
    const std::shared_ptr<flight> running = it->second;
    // A scope that is already done skips the wait. A wake from the fetcher's cancel finds result
    // set; a wake from scope cancellation finds it empty, and the scope's error is returned.
    if (!scope.Done()) {
      auto binding = scope.Bind();
      (void)co_await running->done.async_wait(binding.Token());
    }
    if (running->result) co_return *running->result;
    co_return scope.Err().value_or(core::ErrCanceled);
  }

  auto known = budgets_.find(caller);
  // A new caller starts a window at now with count zero, and a window older than kWindow restarts.
  // Example: 30 lookups from 0s on, a 31st at 59s gets ErrRateReached, and one at 60s opens a new
  // window.
  budget window = known != budgets_.end() ? known->second : budget{now, 0};
  if (now - window.started >= kWindow) window = {now, 0};
  if (window.count >= kCallerLookups) co_return ErrRateReached;
  // With kMaxCallers windows held, a new caller evicts the window that started earliest.
  if (known == budgets_.end() && budgets_.size() >= kMaxCallers) {
    auto oldest = std::min_element(
        budgets_.begin(), budgets_.end(),
        [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
    budgets_.erase(oldest);
  }
  // Charged before the slot check, so a lookup refused with ErrCapacity still counts; cache hits
  // and joined flights never count.
  ++window.count;
  budgets_[caller] = window;

  auto slot = slots_.TryTake();
  if (!slot) co_return ErrCapacity;

  auto running = std::make_shared<flight>(scope.GetExecutor());
  // Registered before the first suspension, so concurrent callers for the same key join this fetch
  // instead of starting another.
  flights_[key] = running;
  core::Result<Card> result = co_await fetch(scope, *target);

  entry e{.card = {}, .err = std::nullopt, .until = clock_.Now() + kFailureLifetime};
  if (result) {
    e.card = *result;
    // Values from 60 to kDefaultTTL seconds are kept as given; for example 30, or anything above
    // kDefaultTTL, becomes kDefaultTTL.
    const int ttl = result->ttl >= 60 && result->ttl <= kDefaultTTL ? result->ttl : kDefaultTTL;
    e.until = clock_.Now() + std::chrono::seconds(ttl);
  } else {
    e.err = result.error();
  }
  if (result || !cancellation(result.error())) store(key, std::move(e));
  // Set before the cancel, so waiters resumed by it find the result.
  running->result = result;
  running->done.cancel();
  flights_.erase(key);
  co_return result;
}

void Service::store(const std::string& key, entry e) {
  // A full cache evicts the entry that expires soonest, unless the key is already present and is
  // only being replaced.
  if (cache_.size() >= kMaxCache && !cache_.contains(key)) {
    auto soonest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    });
    cache_.erase(soonest);
  }
  cache_[key] = std::move(e);
}

Task<core::Result<Card>> Service::fetch(const core::Scope& parent,
                                        const boost::urls::url& address) {
  const core::Scope scope = parent.WithTimeout(kFetchLimit);
  // Status links go to twitter, whose errors are returned as they are. For other addresses, a
  // provider that returns nothing falls through to the HTML page reader.
  if (auto id = twitterID(address); !id.empty()) co_return co_await twitter(scope, address, id);
  if (auto card = co_await provider(scope, address)) co_return std::move(*card);
  co_return co_await page(scope, address);
}

}  // namespace murlow::preview
