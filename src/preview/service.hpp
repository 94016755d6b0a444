// Link previews: a chat link becomes a Card, read from the site's own API where a provider
// knows the site, else from the page's HTML head.
//
// Every request goes through the public destination guard (guard.hpp). LoadFor bounds the
// work of each caller (30 lookups a minute), of the process (8 fetches at once), shares one
// fetch among callers asking for the same address and caches results, failures included.
// The service also picks a working Nitter mirror for the browser.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/token_pool.hpp"
#include "net/client.hpp"
#include "net/tls.hpp"
#include "preview/card.hpp"
#include "preview/guard.hpp"

namespace murlow::preview {

inline const core::Error ErrRateReached{"preview lookup rate reached"};
inline const core::Error ErrCapacity{"preview capacity reached"};
inline const core::Error ErrUpstream{"upstream preview unavailable"};

// A Helix GET of a path with its query, answered with the body (the account service's
// public reader).
using HelixReader =
    std::function<Task<core::Result<std::string>>(const core::Scope&, std::string path)>;

// Base addresses of the sites' APIs; start-up fills every one.
struct Config {
  HelixReader PublicRead{};  // empty: Twitch clips and VODs are read as pages
  std::string IVRURL{};      // public Twitch user lookup, "/user?login=" appended
  std::string YouTubeOEmbedURL{};
  std::string RedditURL{};      // feeds: "<path>.rss?limit=4" appended
  std::string ImgurImageURL{};  // direct images: "/<id>.png" appended
  std::string GitHubAPIURL{};
  std::string GiteaURL{};  // the one Gitea instance that gets repository cards
  std::string HackerNewsAPIURL{};
  std::string HackerNewsIcon{};
  std::string FxTwitterURL{};
  std::string NitterStatusURL{};
  std::string SiteURL{};    // named in the User-Agent of API requests
  std::string SourceURL{};  // named in the User-Agent of social post requests
};

// What tests replace: the wall clock of the cache and rate windows, the network under the
// guard, and the roots TLS trusts.
struct Options {
  core::Clock Clock{};
  Network Net{};
  net::TlsOptions TLS{};
};

class Service {
 public:
  static constexpr std::size_t kMaxCache = 256;
  static constexpr std::size_t kMaxCallers = 256;
  static constexpr int kCallerLookups = 30;
  static constexpr std::size_t kFetchSlots = 8;

  // Fails only when the TLS roots cannot be loaded.
  static core::Result<std::unique_ptr<Service>> New(Config cfg, Options options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // The card of `text` for `caller` (the key of its rate window), from the cache, from a
  // fetch of the same address already running, or fetched now.
  Task<core::Result<Card>> LoadFor(const core::Scope& scope, std::string_view text,
                                   std::string caller);

  // A working Nitter mirror ("https://host"), or empty when none is known.
  Task<std::string> Nitter(const core::Scope& scope);

  // Releases idle connections; harmless a second time.
  Task<core::Result<void>> Close(const core::Scope& scope);

 private:
  struct entry {
    Card card;
    std::optional<core::Error> err;
    core::Clock::TimePoint until;
  };
  struct flight;
  struct budget {
    core::Clock::TimePoint started;
    int count = 0;
  };

  Service(Config cfg, Options options, net::Client client);

  Task<core::Result<Card>> fetch(const core::Scope& parent, const boost::urls::url& address);
  Task<core::Result<Card>> page(const core::Scope& scope, const boost::urls::url& address);
  void store(const std::string& key, entry e);

  // Site providers: a card, or nothing when the provider leaves the address to the page
  // reader.
  Task<std::optional<Card>> provider(const core::Scope& parent, const boost::urls::url& address);
  Task<std::optional<Card>> twitch(const core::Scope& scope, const boost::urls::url& address);
  Task<std::optional<Card>> youtube(const core::Scope& scope, const boost::urls::url& address,
                                    std::string id);
  Task<std::optional<Card>> twitchChannel(const core::Scope& scope, const boost::urls::url& address,
                                          std::string login);
  Task<std::optional<Card>> repository(const core::Scope& scope, const boost::urls::url& address,
                                       bool gitea);
  Task<std::optional<Card>> hackerNews(const core::Scope& scope, const boost::urls::url& address,
                                       std::string id);
  Task<std::optional<Card>> wikipedia(const core::Scope& scope, const boost::urls::url& address);
  Task<std::optional<Card>> instagram(const core::Scope& scope, const boost::urls::url& address);
  Task<core::Result<Card>> twitter(const core::Scope& scope, const boost::urls::url& address,
                                   std::string id);
  Task<std::optional<Card>> reddit(const core::Scope& scope, const boost::urls::url& address);
  Task<std::optional<Card>> imgur(const core::Scope& scope, const boost::urls::url& address);
  Task<core::Result<std::string>> providerData(const core::Scope& scope, std::string address,
                                               std::string_view accept);
  // providerData with Accept "application/json", decoded with nesting up to `depth`.
  Task<core::Result<boost::json::value>> providerJSON(const core::Scope& scope, std::string address,
                                                      std::size_t depth);

  Config cfg_;
  core::Clock clock_;
  net::Client client_;
  std::string nitterHost_;
  core::Clock::TimePoint nitterUntil_{};
  bool nitterLoading_ = false;
  std::map<std::string, entry> cache_;
  std::map<std::string, std::shared_ptr<flight>> flights_;
  core::TokenPool slots_{kFetchSlots};
  std::map<std::string, budget> budgets_;
};

}  // namespace murlow::preview
