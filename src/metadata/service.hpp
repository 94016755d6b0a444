// Service: everything the chat view needs to render a channel's messages, gathered from
// Twitch and the public emote, badge and statistics providers.
//
// Provider answers are cached by address, each with its own lifetime, so the global catalogs
// are fetched once for all channels; identical concurrent requests share one fetch; at most
// 8 provider requests run at once. A load merges the answers into one Channel and names the
// sources that failed instead of failing; a source that fails keeps serving its last good
// answer. The cache holds at most 256 answers and 32 MiB; an answer over 8 MiB is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/workers.hpp"
#include "metadata/records.hpp"
#include "net/client.hpp"
#include "net/compression.hpp"

namespace murlow::metadata {

inline const core::Error ErrInvalidChannel{"invalid channel"};
inline const core::Error ErrInvalidRefresh{"invalid provider refresh selection"};
inline const core::Error ErrRefreshCapacity{"provider refresh capacity reached"};
inline const core::Error ErrTwitchUnavailable{"public Twitch metadata unavailable"};
inline const core::Error ErrInvalidJSON{"provider returned invalid JSON"};
inline const core::Error ErrTooLarge{"provider response too large"};
inline const core::Error ErrInvalidProfileLogin{"invalid profile login"};
inline const core::Error ErrProfileUnavailable{"profile unavailable"};
inline const core::Error ErrVodUnavailable{"VOD verification unavailable"};
inline const core::Error ErrInvalidVodChannel{"invalid VOD channel"};
inline const core::Error ErrWrongVodID{"wrong VOD ID"};

inline constexpr std::size_t kMaxCacheEntries = 256;
inline constexpr std::size_t kMaxCacheBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxRefreshes = 256;
inline constexpr std::size_t kProviderRequests = 8;
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// Base addresses of the providers, without a trailing "/". An empty StreamElements turns
// usage counts off.
struct Endpoints {
  std::string SevenTV{};
  std::string BTTV{};
  std::string FFZ{};
  std::string IVR{};
  std::string DecAPI{};
  std::string StreamElements{};
};

// A public Helix read: the body of a Helix path with its query ("/users?login=x").
using Reader = std::function<Task<core::Result<std::string>>(const core::Scope&, std::string)>;

struct Config {
  Endpoints Endpoint{};
  Reader PublicRead{};  // empty: Twitch's own data is left out
  core::Clock Clock{};
  // Decodes answers off the loop; the loop decodes them itself when null.
  core::Workers* Workers = nullptr;
  net::TlsOptions TLS{};
};

struct catalog;

// The answer of a load. The parts built from the emote and badge catalogs are shared by the
// loads that find those catalogs unchanged.
struct Channel {
  std::string channel{};
  std::string broadcasterID{};
  std::optional<Vod> lastVod{};
  Stream stream{};
  std::vector<std::string> errors{};  // sorted
  std::shared_ptr<const catalog> catalogs{};
};

// Twitch logins: 1 to 25 of [a-z0-9_]. Video IDs: 1 to 30 digits.
bool ValidLogin(std::string_view login);
bool ValidVideoID(std::string_view id);

// The answer as JSON, with a final line feed.
std::string ChannelBody(const Channel& c);
// The same with the catalog parts as they were compressed ahead, to join into a compressed
// answer without compressing them again.
net::SplicedBody ChannelAnswer(const Channel& c);

// What tests and benchmarks read to check the bounds.
struct Counters {
  std::size_t entries = 0;  // cached answers
  std::size_t bytes = 0;    // their data
  std::size_t refreshes = 0;
  std::uint64_t requests = 0;   // provider and Helix requests started
  std::size_t running = 0;      // requests holding a permit now
  std::size_t peakRunning = 0;  // the most ever at once
  std::size_t built = 0;        // catalog parts built (not found unchanged)
  std::size_t builtBytes = 0;   // kept for reuse
};

class Service {
 public:
  // Fails only when the HTTP client cannot load its TLS roots.
  static core::Result<std::unique_ptr<Service>> New(Config cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // The channel's catalog. Fails for an invalid channel or when `scope` ends.
  Task<core::Result<Channel>> Load(const core::Scope& scope, std::string channel);
  // The same after fetching the selected providers ("7TV", "BTTV"; one or both) anew, at
  // most once per address every 30 seconds.
  Task<core::Result<Channel>> Refresh(const core::Scope& scope, std::string channel,
                                      std::vector<std::string> selection);
  // The profile card of `login`.
  Task<core::Result<metadata::Profile>> Profile(const core::Scope& scope, std::string login);
  // The public recording `id` of `channel`; nothing when Twitch does not list it.
  Task<core::Result<std::optional<Vod>>> VerifyVod(const core::Scope& scope, std::string channel,
                                                   std::string id);

  Counters Stats() const;

  // Releases idle connections; nothing of the service runs on its own. Harmless twice.
  Task<core::Result<void>> Close(const core::Scope& scope);

 private:
  struct entry {
    std::shared_ptr<const std::string> data;
    core::Clock::TimePoint expires;
    std::optional<core::Error> err;
    std::uint64_t generation = 0;  // names `data`: equal generations hold equal bytes
  };
  struct flight;
  struct permits;
  struct source;
  struct memo;
  struct building;

 public:
  // What get answers: the bytes (possibly last good data), and the error when the fetch failed.
  struct fetched {
    std::shared_ptr<const std::string> data;
    std::optional<core::Error> err;
    std::uint64_t generation = 0;
  };

 private:
  explicit Service(Config cfg, net::Client client);

  Task<fetched> get(const core::Scope& scope, std::string address,
                    core::Clock::TimePoint::duration lifetime);
  Task<core::Result<std::string>> fetch(const core::Scope& scope, const std::string& address);
  Task<core::Result<void>> expire(const core::Scope& scope, const std::string& address);
  Task<core::Result<Channel>> load(const core::Scope& scope, std::string channel,
                                   std::vector<std::string> selection);
  Task<void> fetchSource(const core::Scope& scope, source& s,
                         const std::vector<std::string>& selection,
                         std::vector<std::string>& errors);
  Task<void> fetchAll(const core::Scope& scope, std::vector<source*> sources,
                      const std::vector<std::string>& selection, std::vector<std::string>& errors);
  void store(const std::string& address, entry e);
  Task<std::shared_ptr<const catalog>> catalogOf(const std::string& channel,
                                                 const std::vector<const source*>& parts);

  Config cfg_;
  net::Client client_;
  std::unordered_map<std::string, entry> cache_;
  std::unordered_map<std::string, std::shared_ptr<flight>> flights_;
  std::unique_ptr<permits> permits_;
  std::size_t cacheBytes_ = 0;
  std::unordered_map<std::string, core::Clock::TimePoint> refreshes_;
  std::uint64_t generations_ = 0;
  std::list<memo> memos_;                        // most recently used first
  std::list<std::shared_ptr<building>> builds_;  // running, so that equal loads share one
  Counters counters_;
  bool closed_ = false;
};

}  // namespace murlow::metadata
