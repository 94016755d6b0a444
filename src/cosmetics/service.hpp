// Service: the cosmetic badges of the providers the operator enabled, by user ID.
//
// Browsers ask which badges up to 100 users have; the answer comes from memory. Each
// provider's whole catalog is fetched when its cache entry has gone stale (10 minutes after
// a good fetch, 1 minute after a failed one), one fetch at a time for the whole service, and
// parsed on the worker pool. A provider whose catalog fails keeps serving its last good
// badges and is named in the answer's errors; only a bad request, a fetch already running or
// a caller that went away fail a lookup.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/scope.hpp"
#include "core/token_pool.hpp"
#include "core/workers.hpp"
#include "cosmetics/catalog.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "net/router.hpp"

namespace murlow::cosmetics {

inline constexpr std::size_t kMaxLookupIDs = 100;
inline constexpr std::size_t kKnownProviders = 2;  // FFZ and Chatterino
inline constexpr std::size_t kMaxQueryBytes = 4096;

inline const core::Error ErrInvalidProviders{"invalid cosmetic provider list"};
inline const core::Error ErrNoEndpoint{"cosmetic catalog endpoint missing"};
inline const core::Error ErrTooManyIDs{"too many public user IDs"};
inline const core::Error ErrInvalidID{"invalid public user ID"};
inline const core::Error ErrBusy{"cosmetic catalog busy"};
inline const core::Error ErrUnavailable{"cosmetic catalog unavailable"};
inline const core::Error ErrTooLarge{"cosmetic catalog exceeds limit"};

struct Config {
  std::string Providers{};  // comma-separated, e.g. "FFZ, Chatterino"
  // Catalog URL by provider name; every listed provider needs one.
  std::map<std::string, std::string> Endpoints{};
  core::Clock Clock{};
};

// The answer of a lookup. Badges are not copied: they point into the catalogs it holds.
struct Result {
  std::vector<std::string> providers;  // in configured order
  // Users with at least one badge: providers in configured order, each in catalog order.
  std::map<std::string, std::vector<const Badge*>> badges;
  std::vector<std::string> errors;  // one per failing provider
  std::vector<std::shared_ptr<const Catalog>> held;
};

// One provider's cache entry.
struct cached {
  std::shared_ptr<const Catalog> badges;  // null before the first good fetch
  core::Clock::TimePoint until;
  bool failed = false;
};

class Service {
 public:
  // Parses the provider list; fails with ErrInvalidProviders, ErrNoEndpoint for a listed
  // provider without a catalog URL, or when the HTTP client cannot load the TLS roots.
  // `workers` parses catalogs and must outlive the service.
  static core::Result<std::unique_ptr<Service>> New(Config config, core::Workers& workers);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::vector<std::string>& Providers() const { return providers_; }

  // The badges of `ids` (at most 100 user IDs), refreshing stale catalogs first.
  Task<core::Result<Result>> Load(const core::Scope& scope, std::vector<std::string> ids);

  // Releases the client's idle connections. Nothing of the service runs on its own, so there
  // is nothing to wait for; a second call does nothing.
  Task<core::Result<void>> Close(const core::Scope& scope);

  // GET /api/cosmetics/config and GET /api/cosmetics. The service must outlive the router.
  void Register(net::Router& mux);

 private:
  Service(std::vector<std::string> providers, std::map<std::string, std::string> endpoints,
          net::Client client, core::Workers& workers, core::Clock clock);

  // The cache entry of `provider`, fetched again when stale.
  Task<core::Result<cached>> catalog(const core::Scope& scope, const std::string& provider);

  Task<void> handleConfig(net::ResponseWriter& w, net::Request& r);
  Task<void> handleLookup(net::ResponseWriter& w, net::Request& r);

  std::vector<std::string> providers_;
  std::map<std::string, std::string> endpoints_;
  net::Client client_;
  std::map<std::string, cached> cache_;  // no await runs while it is read or written
  core::TokenPool slot_{1};
  core::Workers& workers_;
  core::Clock clock_;
  bool closed_ = false;
};

// The client of the catalog fetches: 8-second overall timeout, 4 MiB bodies, redirects
// answered as they are.
net::ClientOptions clientOptions();

// GET `endpoint` asking for JSON. A status other than 200, or a declared length over 4 MiB:
// ErrUnavailable; a body over 4 MiB: ErrTooLarge; failures of the request as they come.
Task<core::Result<std::string>> read(const net::Client& client, const core::Scope& scope,
                                     std::string endpoint);

// The lookup's JSON: providers, badges by user (keys sorted), errors.
void writeResult(core::JsonWriter& json, const Result& result);

}  // namespace murlow::cosmetics
