/*
 * Implements Service. Each provider answer goes through get, which serves a fresh cache entry,
 * joins a flight already fetching the same address, or starts one. fetch caps the requests running
 * at once with permits and checks JSON answers before they are cached. load fetches in two stages:
 * first the sources that need only the login, then those that need the resolved user ID. It then
 * reuses or builds catalog parts keyed by the channel and its inputs' generations. Refresh runs
 * load after expire has marked the selected providers' addresses stale, and Profile and VerifyVod
 * are single lookups through the same cache.
 */
#include "metadata/service.hpp"

#include <algorithm>
#include <boost/json/value.hpp>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/task_group.hpp"
#include "core/utf8.hpp"
#include "metadata/catalog.hpp"
#include "metadata/channel.hpp"
#include "metadata/json_view.hpp"
#include "metadata/readers.hpp"
#include "net/http.hpp"

namespace murlow::metadata {
namespace {

using namespace std::chrono_literals;

// Bounds each request twice: as the HTTP client's timeout and as the scope that fetch gives both
// the client and PublicRead.
constexpr auto kFetchTimeout = 8s;
constexpr auto kCatalogLife = 10min;
constexpr auto kStatusLife = 1min;
constexpr auto kProfileLife = 5min;
// A failed fetch is cached this long, so a failing provider is asked again after 30 seconds while
// its last good bytes keep being served.
constexpr auto kFailureLife = 30s;
// After a forced refresh of an address, further refreshes of it within this pause leave the cache
// as it is.
constexpr auto kRefreshPause = 30s;
// Addresses with this prefix are read through cfg_.PublicRead with the prefix stripped, never
// through the HTTP client.
constexpr std::string_view kHelix = "helix:";
// Catalog parts kept for reuse: a few channels' worth, bounded apart from the answer cache.
constexpr std::size_t kMemoEntries = 32;
// Also bounds a single build: parts larger than this are returned but never kept.
constexpr std::size_t kMemoBytes = 32 * 1024 * 1024;

// Accepts every token: the JSON check of answers that are only passed on as bytes.
struct anyJson : core::JsonVisitor {};

}  // namespace

// Shared by every get of one address while its fetch runs; `finished` is set before `done` is
// cancelled, so a woken waiter sees the result.
struct Service::flight {
  explicit flight(const Executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled once the result is in
  bool finished = false;
  fetched result;
};

// The provider requests running at once; waiters are woken in arrival order.
struct Service::permits {
  // Starts at kProviderRequests; a fetch takes one before its request and its `release` guard
  // returns it.
  std::size_t free = kProviderRequests;
  // Timers living in waiting fetch frames; each waiter adds itself before waiting and removes
  // itself after waking.
  std::list<asio::steady_timer*> waiters;

  // Only the front timer is cancelled; that waiter rechecks `free` in fetch's loop and waits again
  // if it is still zero.
  void wakeNext() {
    if (free > 0 && !waiters.empty()) waiters.front()->cancel();
  }
};

// One source of a load: where its bytes come from and what the load got.
struct Service::source {
  // Names the source in `errors`; its first word is matched against Refresh's selection.
  std::string label;
  std::string address;
  core::Clock::TimePoint::duration lifetime;
  // Left empty (null data, generation 0) when the source is never fetched.
  fetched got{};
};

// Parts built for a channel, keyed by its twelve inputs' generations: equal generations mean equal
// bytes, so the parts can be reused.
struct Service::memo {
  std::string channel;
  std::vector<std::uint64_t> generations;
  std::shared_ptr<const catalog> parts;
};

// Catalog parts being built from one state of a channel's catalogs.
struct Service::building {
  // Works like `flight`, so equal loads arriving during a build wait for it instead of building
  // again.
  explicit building(const Executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled once the parts are in
  bool finished = false;
  std::string channel;
  std::vector<std::uint64_t> generations;
  std::shared_ptr<const catalog> parts;
};

namespace {

// Waits until `f` has its result or `scope` ends; answers whether the result is in.
template <class Flight>
Task<bool> awaitFlight(const core::Scope& scope, const std::shared_ptr<Flight>& f) {
  while (!f->finished) {
    if (scope.Done()) co_return false;
    // The timer never expires on its own, so only the flight's cancel or the end of `scope` wakes
    // this wait; the loop then rechecks both.
    auto binding = scope.Bind();
    (void)co_await f->done.async_wait(binding.Token());
  }
  co_return true;
}

}  // namespace

bool ValidLogin(std::string_view login) {
  return channelLogin(login);
}

bool ValidVideoID(std::string_view id) {
  return id.size() <= 30 && allDigits(id);
}

core::Result<std::unique_ptr<Service>> Service::New(Config cfg) {
  // Redirects are answered as they are, and fail as a status other than 200.
  net::ClientOptions options;
  options.timeout = kFetchTimeout;
  // Larger bodies fail in the client, and fetch reports them as ErrTooLarge.
  options.body_limit = kMaxAnswerBytes;
  options.tls = cfg.TLS;
  auto client = net::Client::New(std::move(options));
  if (!client) return client.error();
  return std::unique_ptr<Service>(new Service(std::move(cfg), std::move(*client)));
}

Service::Service(Config cfg, net::Client client)
    : cfg_(std::move(cfg)), client_(std::move(client)), permits_(std::make_unique<permits>()) {}

Service::~Service() = default;

Task<core::Result<void>> Service::Close(const core::Scope&) {
  // Connections are released only on the first call; every call answers Ok.
  if (!closed_) client_.CloseIdleConnections();
  closed_ = true;
  co_return core::Ok();
}

// The copied counters lack the live sizes, which are filled in here; builtBytes is summed over the
// memos on each call.
Counters Service::Stats() const {
  Counters c = counters_;
  c.entries = cache_.size();
  c.bytes = cacheBytes_;
  c.refreshes = refreshes_.size();
  c.builtBytes = 0;
  for (const memo& m : memos_) c.builtBytes += m.parts->bytes();
  return c;
}

void Service::store(const std::string& address, entry e) {
  // The old entry of the same address is removed first, so its bytes are not counted twice.
  if (auto previous = cache_.find(address); previous != cache_.end()) {
    if (previous->second.data) cacheBytes_ -= previous->second.data->size();
    cache_.erase(previous);
  }
  const std::size_t size = e.data ? e.data->size() : 0;
  // Expired answers go first, then those closest to expiring.
  while (!cache_.empty() &&
         (cache_.size() >= kMaxCacheEntries || cacheBytes_ + size > kMaxCacheBytes)) {
    // Linear scan for the earliest expiry. Example: with 30 MiB cached, a 4 MiB answer evicts
    // entries until at most 28 MiB remain. A failure entry has no bytes but still takes a place.
    auto victim = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    if (victim->second.data) cacheBytes_ -= victim->second.data->size();
    cache_.erase(victim);
  }
  cacheBytes_ += size;
  cache_.emplace(address, std::move(e));
}

Task<Service::fetched> Service::get(const core::Scope& scope, std::string address,
                                    core::Clock::TimePoint::duration lifetime) {
  // A fresh entry is returned even when it records a failure, together with any last good bytes it
  // kept.
  if (auto hit = cache_.find(address);
      hit != cache_.end() && cfg_.Clock.Now() < hit->second.expires) {
    co_return fetched{hit->second.data, hit->second.err, hit->second.generation};
  }
  if (auto running = flights_.find(address); running != flights_.end()) {
    std::shared_ptr<flight> f = running->second;
    // A joiner whose scope ends gets the scope's error and no data, while the flight itself goes
    // on.
    if (!co_await awaitFlight(scope, f)) co_return fetched{nullptr, *scope.Err(), 0};
    co_return f->result;
  }
  auto f = std::make_shared<flight>(scope.GetExecutor());
  // Registered before the fetch suspends, so gets arriving meanwhile join this flight.
  flights_.emplace(address, f);
  core::Result<std::string> got = co_await fetch(scope, address);

  const core::Clock::TimePoint now = cfg_.Clock.Now();
  entry e;
  if (got) {
    // Each success gets a new generation, which invalidates memos built from the older bytes.
    e = {std::make_shared<const std::string>(std::move(*got)), now + lifetime, std::nullopt,
         ++generations_};
  } else {
    e = {nullptr, now + kFailureLife, got.error(), 0};
    // On failure the previous bytes and their generation are kept, even from an expired entry, so
    // catalogOf still finds its memo unchanged.
    if (auto previous = cache_.find(address); previous != cache_.end()) {
      e.data = previous->second.data;
      e.generation = previous->second.generation;
    }
  }
  f->result = {e.data, e.err, e.generation};
  // When the caller's scope has ended, the result still reaches the joined waiters but is not
  // cached.
  if (!scope.Done()) store(address, std::move(e));
  f->finished = true;
  f->done.cancel();
  // Erased after storing, so a later get finds the cache entry instead of a finished flight.
  flights_.erase(address);
  co_return f->result;
}

Task<core::Result<std::string>> Service::fetch(const core::Scope& scope,
                                               const std::string& address) {
  permits& p = *permits_;
  while (p.free == 0 && !scope.Done()) {
    // Lives in this frame; its list node is erased at the end of each round, before the timer is
    // destroyed.
    asio::steady_timer wake(scope.GetExecutor(), asio::steady_timer::time_point::max());
    auto place = p.waiters.insert(p.waiters.end(), &wake);
    {
      auto binding = scope.Bind();
      (void)co_await wake.async_wait(binding.Token());
    }
    p.waiters.erase(place);
  }
  if (auto ended = scope.Err()) {
    p.wakeNext();  // a wake meant for this waiter goes to the next one
    co_return *ended;
  }
  --p.free;
  ++counters_.requests;
  counters_.peakRunning = std::max(counters_.peakRunning, ++counters_.running);
  // Runs on every co_return below, including errors, returning the permit and waking the next
  // waiter.
  struct release {
    Service* s;
    ~release() {
      --s->counters_.running;
      ++s->permits_->free;
      s->permits_->wakeNext();
    }
  } held{this};

  const core::Scope limited = scope.WithTimeout(kFetchTimeout);
  // Helix answers come back as PublicRead returns them, without the JSON check below.
  if (address.starts_with(kHelix)) {
    if (!cfg_.PublicRead) co_return ErrTwitchUnavailable;
    co_return co_await cfg_.PublicRead(limited, address.substr(kHelix.size()));
  }
  net::Headers headers;
  headers.Set("Accept", "application/json, text/plain");
  auto got = co_await client_.Get(limited, address, std::move(headers));
  if (!got) {
    if (got.error().Is(net::ErrResponseTooLarge)) co_return ErrTooLarge;
    // A failure after the caller's scope ended is reported as the scope's error, not as a provider
    // fault.
    if (auto ended = scope.Err()) co_return *ended;
    co_return core::Error::Wrap("provider fetch", got.error());
  }
  // Any other status fails, including redirects, with the status in the message.
  if (got->status != 200) co_return core::Errorf("provider status {}", got->status);
  // DecAPI answers are plain text (uptime, title…) and skip the JSON check.
  if (!cfg_.Endpoint.DecAPI.empty() && address.starts_with(cfg_.Endpoint.DecAPI + "/")) {
    co_return std::move(got->body);
  }
  std::string body = std::move(got->body);
  // Parses the whole body only for validity, within kAnswerLimits; on workers when configured, so
  // bodies up to 8 MiB are not parsed on the loop.
  auto check = [&body] {
    anyJson visitor;
    return static_cast<bool>(core::VisitJson(body, kAnswerLimits, visitor));
  };
  bool valid = false;
  if (cfg_.Workers != nullptr) {
    valid = co_await cfg_.Workers->Run(check);
  } else {
    valid = check();
  }
  if (!valid) co_return ErrInvalidJSON;
  co_return body;
}

Task<core::Result<void>> Service::expire(const core::Scope& scope, const std::string& address) {
  for (;;) {
    if (auto ended = scope.Err()) co_return *ended;
    const core::Clock::TimePoint now = cfg_.Clock.Now();
    // Refreshed within the last kRefreshPause: Ok, and the caller's get serves the cache as usual.
    if (auto r = refreshes_.find(address); r != refreshes_.end() && now < r->second) {
      co_return core::Ok();
    }
    // Waits for a running fetch, then rechecks, so the expiry marks the entry that fetch stored.
    if (auto running = flights_.find(address); running != flights_.end()) {
      std::shared_ptr<flight> f = running->second;
      (void)co_await awaitFlight(scope, f);
      continue;
    }
    // Pauses that have passed are pruned only when the table is full; 256 addresses refreshed
    // within 30 seconds make the next one fail.
    if (refreshes_.size() >= kMaxRefreshes) {
      std::erase_if(refreshes_, [now](const auto& r) { return r.second <= now; });
      if (refreshes_.size() >= kMaxRefreshes) co_return ErrRefreshCapacity;
    }
    refreshes_[address] = now + kRefreshPause;
    // Marking the entry expired makes the next get refetch; its bytes stay in place as the
    // fallback if that fetch fails.
    if (auto hit = cache_.find(address); hit != cache_.end()) hit->second.expires = now;
    co_return core::Ok();
  }
}

Task<void> Service::fetchSource(const core::Scope& scope, source& s,
                                const std::vector<std::string>& selection,
                                std::vector<std::string>& errors) {
  // "7TV channel" gives "7TV". "FFZ animated" gives "FFZ", so selecting "BTTV" does not refresh
  // it, though it comes from the BTTV endpoint.
  const std::string word = s.label.substr(0, s.label.find(' '));
  if (std::find(selection.begin(), selection.end(), word) != selection.end()) {
    // The fetch still follows, so the source is served from the cache as it is.
    if (!co_await expire(scope, s.address)) errors.push_back(s.label + " refresh unavailable");
  }
  s.got = co_await get(scope, s.address, s.lifetime);
  // Listed even when last good bytes came back with the error.
  if (s.got.err) errors.push_back(s.label);
}

Task<void> Service::fetchAll(const core::Scope& scope, std::vector<source*> sources,
                             const std::vector<std::string>& selection,
                             std::vector<std::string>& errors) {
  core::TaskGroup stage(scope);
  // All sources run at once and append to `errors` in completion order, which load sorts at the
  // end.
  for (source* s : sources) stage.Spawn(fetchSource(stage.GetScope(), *s, selection, errors));
  co_await stage.Wait();
}

Task<std::shared_ptr<const catalog>> Service::catalogOf(const std::string& channel,
                                                        const std::vector<const source*>& parts) {
  std::vector<std::uint64_t> generations;
  generations.reserve(parts.size());
  for (const source* s : parts) generations.push_back(s->got.generation);
  // A hit moves to the front, so the list's back is always the least recently used.
  for (auto m = memos_.begin(); m != memos_.end(); ++m) {
    if (m->channel == channel && m->generations == generations) {
      memos_.splice(memos_.begin(), memos_, m);
      co_return memos_.front().parts;
    }
  }
  for (const auto& running : builds_) {
    if (running->channel == channel && running->generations == generations) {
      std::shared_ptr<building> b = running;
      while (!b->finished) (void)co_await b->done.async_wait(kAwaitTuple);
      co_return b->parts;
    }
  }
  // Registered before any suspension, so equal loads join it.
  auto b = std::make_shared<building>(co_await asio::this_coro::executor);
  b->channel = channel;
  b->generations = generations;
  builds_.push_back(b);
  // Takes exactly twelve parts in catalogInputs' order; load passes them in that order.
  catalogInputs in{parts[0]->got.data, parts[1]->got.data,  parts[2]->got.data,
                   parts[3]->got.data, parts[4]->got.data,  parts[5]->got.data,
                   parts[6]->got.data, parts[7]->got.data,  parts[8]->got.data,
                   parts[9]->got.data, parts[10]->got.data, parts[11]->got.data};
  auto build = [&in] { return std::make_shared<const catalog>(buildCatalog(in)); };
  std::shared_ptr<const catalog> built;
  if (cfg_.Workers != nullptr) {
    built = co_await cfg_.Workers->Run(build);
  } else {
    built = build();
  }
  b->parts = built;
  b->finished = true;
  b->done.cancel();
  builds_.remove(b);
  ++counters_.built;
  // Older parts of the channel are dropped even when the new ones are too large to keep.
  std::erase_if(memos_, [&](const memo& m) { return m.channel == channel; });
  if (built->bytes() <= kMemoBytes) {
    memos_.push_front({channel, std::move(generations), built});
    std::size_t total = 0;
    for (const memo& m : memos_) total += m.parts->bytes();
    // Trims from the least recently used end. The new parts are at most kMemoBytes, so they
    // survive the trim.
    while (memos_.size() > kMemoEntries || total > kMemoBytes) {
      total -= memos_.back().parts->bytes();
      memos_.pop_back();
    }
  }
  co_return built;
}

Task<core::Result<Channel>> Service::Load(const core::Scope& scope, std::string channel) {
  // An empty selection expires nothing.
  return load(scope, std::move(channel), {});
}

Task<core::Result<Channel>> Service::Refresh(const core::Scope& scope, std::string channel,
                                             std::vector<std::string> selection) {
  // Accepts one or two distinct entries from "7TV" and "BTTV"; {}, {"FFZ"} and {"7TV","7TV"} fail.
  const bool known = std::all_of(selection.begin(), selection.end(),
                                 [](const std::string& p) { return p == "7TV" || p == "BTTV"; });
  const bool distinct = selection.size() != 2 || selection[0] != selection[1];
  if (selection.empty() || selection.size() > 2 || !known || !distinct) {
    co_return ErrInvalidRefresh;
  }
  co_return co_await load(scope, std::move(channel), std::move(selection));
}

Task<core::Result<Channel>> Service::load(const core::Scope& scope, std::string channel,
                                          std::vector<std::string> selection) {
  if (!channelLogin(channel)) co_return ErrInvalidChannel;
  Channel out{.channel = channel};
  const Endpoints& ep = cfg_.Endpoint;
  // Without PublicRead, no helix: source is fetched, and its parts stay without bytes.
  const bool helix = static_cast<bool>(cfg_.PublicRead);
  auto src = [](std::string label, std::string address, core::Clock::TimePoint::duration life) {
    return source{std::move(label), std::move(address), life};
  };

  source twitchGlobal = src("Twitch global emotes", "helix:/chat/emotes/global", kCatalogLife);
  source user = src("user", ep.IVR + "/user?login=" + channel, kCatalogLife);
  source sevenGlobal = src("7TV global", ep.SevenTV + "/emote-sets/global", kCatalogLife);
  source bttvGlobal = src("BTTV global", ep.BTTV + "/emotes/global", kCatalogLife);
  source ffzGlobal = src("FFZ global", ep.FFZ + "/set/global", kCatalogLife);
  source badgesGlobal = src("badges global", ep.IVR + "/badges/global", kCatalogLife);
  source usage =
      src("StreamElements usage", ep.StreamElements + "/" + channel + "/stats", kCatalogLife);
  source uptime = src("stream uptime", ep.DecAPI + "/uptime/" + channel, kStatusLife);
  source viewers = src("stream viewers", ep.DecAPI + "/viewercount/" + channel, kStatusLife);
  source title = src("stream title", ep.DecAPI + "/title/" + channel, kStatusLife);
  source game = src("stream category", ep.DecAPI + "/game/" + channel, kStatusLife);
  // This first stage needs only the login. The sources live in this frame, which outlives both
  // stages.
  std::vector<source*> first{&user,   &sevenGlobal, &bttvGlobal, &ffzGlobal, &badgesGlobal,
                             &uptime, &viewers,     &title,      &game};
  if (helix) first.push_back(&twitchGlobal);
  if (!ep.StreamElements.empty()) first.push_back(&usage);
  co_await fetchAll(scope, first, selection, out.errors);

  std::string userID;
  if (user.got.data) {
    auto id = lookupUserID(*user.got.data);
    // A malformed user answer is named as an error and leaves the ID empty.
    if (!id) out.errors.push_back("user data");
    userID = id.value_or("");
  }
  // Falls back to Helix's user lookup only when the lookup service gave no usable ID.
  if (!providerID(userID) && helix) {
    source twitchUser = src("Twitch user", "helix:/users?login=" + channel, kCatalogLife);
    std::vector<source*> fallback(1, &twitchUser);
    co_await fetchAll(scope, std::move(fallback), selection, out.errors);
    if (twitchUser.got.data) {
      if (std::string id = helixUserID(*twitchUser.got.data, channel); !id.empty()) userID = id;
    }
  }
  const bool validID = providerID(userID);
  // Set only for an all-digit ID; the provider addresses below take any ID that providerID
  // accepts.
  if (validID && allDigits(userID)) out.broadcasterID = userID;

  const std::string id = net::QueryEscape(userID);
  source ffzChannel = src("FFZ channel", ep.FFZ + "/room/" + channel, kCatalogLife);
  source twitchChannel =
      src("Twitch channel emotes", "helix:/chat/emotes?broadcaster_id=" + id, kCatalogLife);
  source lastVod =
      src("Twitch last VOD", "helix:/videos?user_id=" + id + "&type=archive&sort=time&first=1",
          kStatusLife);
  source sevenChannel = src("7TV channel", ep.SevenTV + "/users/twitch/" + userID, kCatalogLife);
  source bttvChannel = src("BTTV channel", ep.BTTV + "/users/twitch/" + userID, kCatalogLife);
  source ffzAnimated =
      src("FFZ animated", ep.BTTV + "/frankerfacez/users/twitch/" + userID, kCatalogLife);
  source badgesChannel =
      src("badges channel", ep.IVR + "/badges/channel?id=" + userID, kCatalogLife);
  // FFZ's room is addressed by login, so it is fetched even without an ID.
  std::vector<source*> second{&ffzChannel};
  if (validID) {
    if (helix) {
      second.push_back(&twitchChannel);
      second.push_back(&lastVod);
    }
    second.push_back(&sevenChannel);
    second.push_back(&bttvChannel);
    second.push_back(&ffzAnimated);
    second.push_back(&badgesChannel);
  }
  co_await fetchAll(scope, second, selection, out.errors);

  // An answer listing no video leaves lastVod empty; an invalid one is named as an error.
  if (lastVod.got.data) {
    auto vod = parseVod(*lastVod.got.data, userID, cfg_.Clock.Now());
    if (!vod) {
      out.errors.push_back("Twitch last VOD data");
    } else {
      out.lastVod = std::move(*vod);
    }
  }
  // Sources not fetched stay without bytes and count as such.
  std::vector<const source*> parts{&usage,        &sevenGlobal,   &bttvGlobal,   &ffzGlobal,
                                   &sevenChannel, &bttvChannel,   &ffzChannel,   &ffzAnimated,
                                   &badgesGlobal, &badgesChannel, &twitchGlobal, &twitchChannel};
  out.catalogs = co_await catalogOf(channel, parts);
  out.errors.insert(out.errors.end(), out.catalogs->errors.begin(), out.catalogs->errors.end());
  // A missing answer gives "", and surrounding whitespace is trimmed.
  auto text = [](const source& s) {
    return s.got.data ? std::string(core::TrimSpace(*s.got.data)) : std::string();
  };
  out.stream = {text(uptime), text(viewers), text(title), text(game)};
  std::sort(out.errors.begin(), out.errors.end());
  // Checked last, so an ended load reports the scope's error, not a partial channel.
  if (auto ended = scope.Err()) co_return *ended;
  co_return out;
}

Task<core::Result<metadata::Profile>> Service::Profile(const core::Scope& scope,
                                                       std::string login) {
  if (!channelLogin(login)) co_return ErrInvalidProfileLogin;
  // This is the address of load's user source, so both share one cache entry, whose lifetime is
  // set by whichever get fetched it.
  fetched got = co_await get(scope, cfg_.Endpoint.IVR + "/user?login=" + login, kProfileLife);
  // With last good bytes kept after a failure, the profile is still parsed from them; the error is
  // used only when no bytes exist.
  if (!got.data) co_return got.err ? *got.err : ErrProfileUnavailable;
  co_return parseProfile(*got.data, login, cfg_.Clock.Now());
}

Task<core::Result<std::optional<Vod>>> Service::VerifyVod(const core::Scope& scope,
                                                          std::string channel, std::string id) {
  if (!channelLogin(channel) || !ValidVideoID(id) || !cfg_.PublicRead) co_return ErrVodUnavailable;
  fetched user =
      co_await get(scope, "helix:/users?login=" + net::QueryEscape(channel), kStatusLife);
  // Unlike Profile, any fetch error fails, even when last good bytes came back.
  if (user.err) co_return *user.err;
  const std::string userID = user.data ? helixUserID(*user.data, channel) : std::string();
  if (userID.empty()) co_return ErrInvalidVodChannel;
  fetched video = co_await get(scope, "helix:/videos?id=" + net::QueryEscape(id), kStatusLife);
  if (video.err) co_return *video.err;
  if (!video.data) co_return ErrVodUnavailable;
  auto vod = parseVod(*video.data, userID, cfg_.Clock.Now());
  if (!vod) co_return vod.error();
  if (!*vod) co_return std::optional<Vod>();
  // The answer must describe the requested video: id "123" needs the url kTwitchVideos + "123".
  if ((*vod)->url != std::string(kTwitchVideos) + id) co_return ErrWrongVodID;
  co_return std::move(*vod);
}

}  // namespace murlow::metadata
