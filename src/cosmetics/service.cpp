/*
 * Builds the cosmetic service from its configuration and answers lookups from a cache with one
 * entry per provider. Load checks the IDs, asks catalog for each provider in configured order, and
 * keeps each catalog's shared pointer in the Result, so the badge pointers it returns stay valid
 * after the cache entry is replaced. On a stale entry, catalog takes the service's single fetch
 * token, gets the body through read and parses it on the worker pool. It then stores either a new
 * catalog or a retry time that keeps the old badges.
 */
#include "cosmetics/service.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/log.hpp"

namespace murlow::cosmetics {
namespace {

using namespace std::chrono_literals;

// A good catalog is reused for 10 minutes, and a failed refresh is retried after 1 minute; each
// fetch gets 8 seconds.
constexpr auto kFreshFor = 10min;
constexpr auto kRetryAfter = 1min;
constexpr auto kFetchTimeout = 8s;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  // If `first` was found, find_last_not_of is found as well, so the length cannot wrap.
  return first == std::string_view::npos ? std::string_view()
                                         : s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Known names, each once, white space around each allowed; "" is no provider at all.
core::Result<std::vector<std::string>> parseProviders(std::string_view list) {
  std::vector<std::string> names;
  if (list.empty()) return names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // For the last piece `comma` is npos, and substr clamps the length to the end; "FFZ,
    // Chatterino" gives "FFZ", then " Chatterino" trimmed.
    const std::string_view name = trimSpace(list.substr(start, comma - start));
    const bool known = name == kFFZ || name == kChatterino;
    // Repeats and empty pieces, as from a trailing comma, fail the whole list.
    if (!known || std::find(names.begin(), names.end(), name) != names.end()) {
      return ErrInvalidProviders;
    }
    names.emplace_back(name);
    if (comma == std::string_view::npos) return names;
    start = comma + 1;
  }
}

}  // namespace

net::ClientOptions clientOptions() {
  // Redirects are not followed, so a 3xx answer reaches read as a status other than 200 and
  // becomes ErrUnavailable.
  return {.timeout = kFetchTimeout, .body_limit = kMaxCatalogBytes, .redirects = {.follow = 0}};
}

core::Result<std::unique_ptr<Service>> Service::New(Config config, core::Workers& workers) {
  auto providers = parseProviders(config.Providers);
  if (!providers) return providers.error();
  std::map<std::string, std::string> endpoints;
  for (const std::string& name : *providers) {
    auto given = config.Endpoints.find(name);
    // Endpoints of providers that are not listed are ignored; only the listed ones are copied.
    if (given == config.Endpoints.end() || given->second.empty()) return ErrNoEndpoint;
    endpoints[name] = given->second;
  }
  auto client = net::Client::New(clientOptions());
  if (!client) return client.error();
  return std::unique_ptr<Service>(new Service(std::move(*providers), std::move(endpoints),
                                              std::move(*client), workers,
                                              std::move(config.Clock)));
}

Service::Service(std::vector<std::string> providers, std::map<std::string, std::string> endpoints,
                 net::Client client, core::Workers& workers, core::Clock clock)
    : providers_(std::move(providers)),
      endpoints_(std::move(endpoints)),
      client_(std::move(client)),
      workers_(workers),
      clock_(std::move(clock)) {}

Task<core::Result<void>> Service::Close([[maybe_unused]] const core::Scope& scope) {
  if (!closed_) client_.CloseIdleConnections();
  closed_ = true;
  co_return core::Ok();
}

Task<core::Result<std::string>> read(const net::Client& client, const core::Scope& scope,
                                     std::string endpoint) {
  net::Headers headers;
  headers.Set("Accept", "application/json");
  auto got = co_await client.Get(scope, std::move(endpoint), std::move(headers));
  if (!got) {
    // A declared length over the limit counts as unavailable, while a body that actually runs over
    // it counts as too large.
    if (got.error().Is(net::ErrDeclaredResponseTooLarge)) co_return ErrUnavailable;
    if (got.error().Is(net::ErrResponseTooLarge)) co_return ErrTooLarge;
    co_return got.error();
  }
  if (got->status != 200) co_return ErrUnavailable;
  co_return std::move(got->body);
}

Task<core::Result<cached>> Service::catalog(const core::Scope& scope, const std::string& provider) {
  if (auto hit = cache_.find(provider); hit != cache_.end() && clock_.Now() < hit->second.until) {
    co_return hit->second;
  }
  // A stale entry while another fetch runs fails at once rather than queueing browsers.
  // Nothing can have refreshed the entry since the look above: no await lies between them.
  auto slot = slot_.TryTake();
  // slot_ holds one token for the whole service, so while any provider is refreshing, a stale
  // lookup of any provider fails with ErrBusy, and Load then fails.
  if (!slot) co_return ErrBusy;

  core::Result<std::shared_ptr<const Catalog>> fetched = ErrUnavailable;
  auto body = co_await read(client_, scope, endpoints_.at(provider));
  if (!body) {
    fetched = body.error();
  } else {
    // The lambda takes the provider name by copy and the body by move, so the worker holds its own
    // data.
    auto parse = [name = provider,
                  data = std::move(*body)]() -> core::Result<std::shared_ptr<const Catalog>> {
      auto parsed = parseCatalog(name, data);
      if (!parsed) return parsed.error();
      return std::make_shared<const Catalog>(std::move(*parsed));
    };
    fetched = co_await workers_.Run(std::move(parse));
  }
  // A caller that went away leaves the cache as it was.
  if (auto ended = scope.Err()) co_return *ended;

  // On a first failure, operator[] creates an entry with null badges, so the lookup gets an error
  // but no badges.
  cached& entry = cache_[provider];
  if (fetched) {
    entry = {.badges = std::move(*fetched), .until = clock_.Now() + kFreshFor, .failed = false};
  } else {
    core::log::Warn("cosmetic catalog refresh failed",
                    {{"provider", provider}, {"error", fetched.error()}});
    // Only the time and the flag change; the badges of the last good fetch stay. A good fetch at
    // t=0 lasts until t=10min, and a failure then serves those badges until t=11min.
    entry.until = clock_.Now() + kRetryAfter;
    entry.failed = true;
  }
  co_return entry;
}

Task<core::Result<Result>> Service::Load(const core::Scope& scope, std::vector<std::string> ids) {
  // Both ID checks run before any catalog is fetched.
  if (ids.size() > kMaxLookupIDs) co_return ErrTooManyIDs;
  for (const std::string& id : ids) {
    if (!accountID(id)) co_return ErrInvalidID;
  }
  Result out;
  out.providers = providers_;
  if (ids.empty() || providers_.empty()) co_return out;

  // The answer is keyed by user ID, so the request's order does not matter: sorting finds
  // the repeats without a set to allocate.
  std::vector<const std::string*> distinct;
  distinct.reserve(ids.size());
  for (const std::string& id : ids) distinct.push_back(&id);
  // For example, ["2","1","2"] becomes "1","2"; pointers are sorted so the strings are not copied.
  std::sort(distinct.begin(), distinct.end(), [](auto* a, auto* b) { return *a < *b; });
  distinct.erase(
      std::unique(distinct.begin(), distinct.end(), [](auto* a, auto* b) { return *a == *b; }),
      distinct.end());

  for (const std::string& provider : providers_) {
    auto state = co_await catalog(scope, provider);
    // Only ErrBusy or an ended scope arrive here; a failed refresh comes back as an entry with
    // `failed` set.
    if (!state) co_return state.error();
    if (state->failed) {
      out.errors.push_back(provider + " catalog unavailable; last good data may be stale");
    }
    // A provider that has never fetched successfully adds nothing here, so `held` can be shorter
    // than providers_.
    if (state->badges) out.held.push_back(std::move(state->badges));
  }
  // parseProviders allows at most the two known names, each once, so `held` never exceeds this
  // array.
  std::array<std::span<const std::uint8_t>, kKnownProviders> found;
  for (const std::string* id : distinct) {
    std::size_t count = 0;
    for (std::size_t p = 0; p < out.held.size(); ++p) {
      found[p] = out.held[p]->Of(*id);
      count += found[p].size();
    }
    if (count == 0) continue;
    // `distinct` is in ascending order, the same order as the map's keys, so each new key goes at
    // the end.
    auto& list =
        out.badges.emplace_hint(out.badges.end(), *id, std::vector<const Badge*>())->second;
    list.reserve(count);
    for (std::size_t p = 0; p < out.held.size(); ++p) {
      for (std::uint8_t index : found[p]) list.push_back(&out.held[p]->list[index]);
    }
  }
  co_return out;
}

}  // namespace murlow::cosmetics
