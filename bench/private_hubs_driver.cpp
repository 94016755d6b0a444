// Private moderation hubs under load: the built server in a process of its own; the fake Twitch
// (OAuth and Helix) on a thread of its own; the fake EventSub on this thread's event loop; the
// moderators' AutoMod views read with plain sockets on a thread of their own; all on loopback.
//
// `hubs` moderators (a server takes 16 hubs) each open four AutoMod views of a channel of
// their own. Memory: the server's resident memory with every view attached and idle, per view
// added after the first (the views after the first bring 15 more hubs with them).
// Goal: under 128 KiB.
//
// Load: the fake EventSub sends `rate` AutoMod frames per second to every hub for `seconds`.
// A hub takes at most 1000 distinct frame IDs in its life (its replay budget), so the seconds
// run as consecutive lives of 1000 frames: the views close, the hubs end, the views open again
// (new hubs with new epochs). Each moderator signs in with enough sessions that none opens
// more than 12 streams a minute. In each life a hub gets holds until its queue holds 99 rows,
// then alternately an update that resolves its oldest row and a new hold, so the queue stays at
// 98 to 99 of its 100 rows, every frame changes the view and no row ages out.
// Reported: the latency from the fake sending a hold to a view receiving the first snapshot
// that shows it, over every view (p50, p99, max; goal p99 under 20 ms), the snapshots
// delivered, and the server's CPU time per delivered snapshot while frames flow.
//
//   load_private_hubs <murlow binary> [hubs=16] [rate=500] [seconds=10]
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.hpp"
#include "support/fake_eventsub.hpp"
#include "support/loop.hpp"
#include "support/signed_in.hpp"

namespace {

using namespace murlow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fakes = murlow::testing;

constexpr int kViewsPerHub = 4;
constexpr int kLife = 1000;         // frames a hub takes before its replay budget is spent
constexpr std::size_t kQueue = 99;  // rows a hub's queue is kept at
constexpr int kStreamsPerSession = 12;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// When each frame of the current life of a hub was handed to the fake, by frame number.
struct sendTimes {
  std::vector<std::atomic<std::int64_t>> at = std::vector<std::atomic<std::int64_t>>(kLife);
};

// One browser view: a socket and what the reader thread made of its stream so far.
struct view {
  int fd = -1;
  int hub = 0;
  std::string buf{};
  std::size_t at = 0;  // the first byte not taken yet
  bool head = false;
  std::vector<char> shown = std::vector<char>(kLife, 0);  // frames a snapshot showed
  std::atomic<bool> live{false};
  std::atomic<bool> ended{false};
};

// The reader thread: takes every view's snapshots as they arrive and times the holds they show.
class readers {
 public:
  explicit readers(std::vector<sendTimes>& sent) : sent_(sent), epoll_(::epoll_create1(0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~readers() {
    stop_ = true;
    thread_.join();
    ::close(epoll_);
  }

  void add(view& v) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.ptr = &v;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, v.fd, &e);
  }
  std::size_t snapshots() const { return snapshots_.load(); }
  std::vector<double> takeLatencies() {
    std::lock_guard lock(mu_);
    return std::move(latencies_);
  }

 private:
  void loop() {
    std::vector<epoll_event> events(64);
    std::vector<char> chunk(1 << 16);
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        auto& v = *static_cast<view*>(events[static_cast<std::size_t>(i)].data.ptr);
        const ssize_t got = ::recv(v.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, v.fd, nullptr);
          v.ended = true;
          continue;
        }
        v.buf.append(chunk.data(), static_cast<std::size_t>(got));
        take(v, nowNanos());
      }
    }
  }

  // Every whole snapshot event of `v` that arrived.
  void take(view& v, std::int64_t now) {
    if (!v.head) {
      const auto end = v.buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (!v.buf.starts_with("HTTP/1.1 200")) fmt::print(stderr, "view refused: {}\n", v.buf);
      v.head = true;
      v.at = end + 4;
    }
    constexpr std::string_view kData = "data: ";
    for (;;) {
      const auto start = v.buf.find(kData, v.at);
      if (start == std::string::npos) break;
      const auto end = v.buf.find("\n\n", start);
      if (end == std::string::npos) break;
      const std::size_t from = start + kData.size();
      snapshot(v, std::string_view(v.buf).substr(from, end - from), now);
      v.at = end + 2;
    }
    v.buf.erase(0, v.at);
    v.at = 0;
  }

  void snapshot(view& v, std::string_view json, std::int64_t now) {
    snapshots_.fetch_add(1, std::memory_order_relaxed);
    constexpr std::string_view kRows = R"("rows":[)";
    constexpr std::string_view kEventID = R"("eventID":")";
    const auto rows = json.find(kRows);
    if (rows == std::string_view::npos) return;
    if (json.substr(0, rows).find(R"("state":"live")") != std::string_view::npos) v.live = true;
    std::vector<double> found;
    for (auto at = json.find(kEventID, rows); at != std::string_view::npos;
         at = json.find(kEventID, at)) {
      at += kEventID.size();
      // The frame number leads the ID, as eight hexadecimal digits.
      const std::size_t frame = std::strtoul(std::string(json.substr(at, 8)).c_str(), nullptr, 16);
      if (frame >= v.shown.size() || v.shown[frame]) continue;
      v.shown[frame] = 1;
      const std::int64_t sent = sent_[static_cast<std::size_t>(v.hub)].at[frame].load();
      if (sent > 0) found.push_back(static_cast<double>(now - sent) / 1e6);
    }
    if (found.empty()) return;
    std::lock_guard lock(mu_);
    latencies_.insert(latencies_.end(), found.begin(), found.end());
  }

  std::vector<sendTimes>& sent_;
  int epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> snapshots_{0};
  std::mutex mu_;
  std::vector<double> latencies_;
  std::thread thread_;
};

// A moderator, the channel they moderate and their signed-in sessions.
struct moderator {
  std::string id;
  std::string channel;
  std::string broadcaster;
  std::vector<fakes::Browser> sessions;
};

// One hub's feed in the current life: its EventSub connection and subscriptions, and the rows
// its queue holds, oldest first.
struct feed {
  std::shared_ptr<fakes::FakeEventSub::Session> up;
  std::string hold;
  std::string update;
  std::deque<std::string> rows;
  int frames = 0;
  int holds = 0;
};

std::string stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", std::chrono::floor<std::chrono::seconds>(now),
                     ms.count() % 1000);
}

// A frame of `f`'s hub as Twitch writes it; `event` is its event object.
std::string frame(const feed& f, const moderator& m, std::string_view eventID, bool hold,
                  std::string_view timestamp, std::string_view event) {
  const std::string_view type = hold ? "automod.message.hold" : "automod.message.update";
  std::string out;
  out.reserve(1024);
  out += R"({"metadata":{"message_id":")";
  out += eventID;
  out += R"(","message_type":"notification","message_timestamp":")";
  out += timestamp;
  out += R"(","subscription_type":")";
  out += type;
  out += R"(","subscription_version":"2"},"payload":{"subscription":{"id":")";
  out += hold ? f.hold : f.update;
  out += R"(","status":"enabled","type":")";
  out += type;
  out += R"(","version":"2","condition":{"broadcaster_user_id":")";
  out += m.broadcaster;
  out += R"(","moderator_user_id":")";
  out += m.id;
  out += R"("},"transport":{"method":"websocket","session_id":")";
  out += f.up->ID();
  out += R"("},"created_at":"2026-03-01T12:00:00Z","cost":0},"event":)";
  out += event;
  out += "}}";
  return out;
}

// The next frame of `f`: a hold while the queue is short of its size, else an update that
// resolves the oldest row.
std::string nextFrame(feed& f, const moderator& m, int hub, int life) {
  const int n = f.frames++;
  const std::string eventID = fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", n, hub, life);
  const std::string timestamp = stamp();
  const std::string who = fmt::format(
      R"("broadcaster_user_id":"{}","broadcaster_user_login":"{}","broadcaster_user_name":"{}")",
      m.broadcaster, m.channel, m.channel);
  if (f.rows.size() < kQueue) {
    const std::string id = fmt::format("{:04x}{:04x}-7e1d-4c2a-9b3f-{:012x}", hub, life, n);
    f.rows.push_back(id);
    ++f.holds;
    const std::string text = fmt::format("held message {} of life {}, a few words long", n, life);
    const std::string event = fmt::format(
        R"({{{},"user_id":"{}","user_login":"chatter{}","user_name":"Chatter{}","message_id":"{}",)"
        R"("message":{{"text":"{}","fragments":[{{"type":"text","text":"{}"}}]}},)"
        R"("reason":"automod","automod":{{"category":"swearing","level":3,"boundaries":[]}},)"
        R"("blocked_term":null,"held_at":"{}"}})",
        who, 70000000 + n % 500, n % 500, n % 500, id, text, text, timestamp);
    return frame(f, m, eventID, true, timestamp, event);
  }
  const std::string id = std::move(f.rows.front());
  f.rows.pop_front();
  const std::string event = fmt::format(
      R"({{{},"moderator_user_id":"{}","moderator_user_login":"mod","moderator_user_name":"Mod",)"
      R"("message_id":"{}","status":"{}","held_at":"{}"}})",
      who, m.id, id, n % 2 ? "approved" : "denied", timestamp);
  return frame(f, m, eventID, false, timestamp, event);
}

// The request of an AutoMod view of `m`'s channel with session `s`, opened on a new socket.
int openView(const std::string& address, const moderator& m, const fakes::Browser& s) {
  const int fd = fakes::Connect(address);
  if (fd < 0) return fd;
  const std::string request = "GET /api/auth/automod/events?channel=" + m.channel +
                              " HTTP/1.1\r\nHost: " + address + "\r\nCookie: " + s.session +
                              "\r\n\r\n";
  if (!fakes::SendAll(fd, request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct totals {
  std::size_t frames = 0;
  std::size_t holds = 0;  // each to be shown once per view of its hub
  std::size_t snapshots = 0;
  double cpu = 0;
  double sending = 0;
  std::vector<double> latencies;
};

class driver {
 public:
  driver(fakes::TwitchOnThread& twitch, fakes::FakeEventSub& eventsub, std::string address,
         pid_t server, std::vector<moderator> mods)
      : twitch_(twitch),
        eventsub_(eventsub),
        address_(std::move(address)),
        server_(server),
        mods_(std::move(mods)),
        sent_(mods_.size()),
        readers_(sent_) {}

  // Opens every hub's views for life `life`; the first life measures the idle memory too.
  Task<bool> open(const core::Scope& scope, int life) {
    views_.clear();
    feeds_.assign(mods_.size(), feed{});
    for (auto& s : sent_) {
      for (auto& t : s.at) t = 0;
    }
    const long before = bench::StatusKiB(server_, "VmRSS");
    long first = 0;
    for (std::size_t h = 0; h < mods_.size(); ++h) {
      const moderator& m = mods_[h];
      const auto& session = m.sessions[static_cast<std::size_t>(life) % m.sessions.size()];
      for (int i = 0; i < kViewsPerHub; ++i) {
        auto v = std::make_unique<view>();
        v->hub = static_cast<int>(h);
        v->fd = openView(address_, m, session);
        if (v->fd < 0) co_return false;
        readers_.add(*v);
        views_.push_back(std::move(v));
        if (life == 0 && views_.size() == 1) {
          while (!views_[0]->live) {
            if (!co_await scope.Sleep(2ms)) co_return false;
          }
          (void)co_await scope.Sleep(500ms);
          first = bench::StatusKiB(server_, "VmRSS");
        }
      }
      feeds_[h].up = co_await eventsub_.Next(scope);
      if (!feeds_[h].up) co_return false;
      while (!live(h)) {
        if (!co_await scope.Sleep(2ms)) {
          fmt::print(stderr, "hub {} did not go live\n", h);
          co_return false;
        }
      }
      twitch_.With([&](fakes::FakeTwitchApi& api) {
        for (const auto& s : api.Subscriptions()) {
          if (s.session_id != feeds_[h].up->ID()) continue;
          (s.type == "automod.message.hold" ? feeds_[h].hold : feeds_[h].update) = s.id;
        }
      });
    }
    if (life == 0) {
      (void)co_await scope.Sleep(1s);
      const long all = bench::StatusKiB(server_, "VmRSS");
      fmt::print(
          "idle: {} views of {} hubs: resident {} KiB before, {} KiB after the first view, {} KiB "
          "after all: {:.1f} KiB per added view\n",
          views_.size(), mods_.size(), before, first, all,
          static_cast<double>(all - first) / static_cast<double>(views_.size() - 1));
    }
    co_return true;
  }

  // Sends `perHub` frames to every hub at `rate` a second each.
  Task<void> send(const core::Scope& scope, int life, int perHub, int rate, totals& t) {
    const std::size_t hubs = mods_.size();
    const double all = static_cast<double>(rate) * static_cast<double>(hubs);
    const std::int64_t total = static_cast<std::int64_t>(perHub) * static_cast<std::int64_t>(hubs);
    const double cpu0 = bench::CpuSeconds(server_);
    const std::size_t snaps0 = readers_.snapshots();
    const auto start = Clock::now();
    const auto due = [start, all](std::int64_t n) {
      return start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(n) / all));
    };
    for (std::int64_t n = 0; n < total;) {
      const auto wait = due(n) - Clock::now();
      if (wait > Clock::duration::zero()) {
        (void)co_await scope.Sleep(std::min<Clock::duration>(wait, 5ms));
      }
      for (; n < total && due(n) <= Clock::now(); ++n) {
        const std::size_t h = static_cast<std::size_t>(n) % hubs;
        feed& f = feeds_[h];
        const int number = f.frames;
        const std::string text = nextFrame(f, mods_[h], static_cast<int>(h), life);
        sent_[h].at[static_cast<std::size_t>(number)] = nowNanos();
        (void)co_await f.up->Send(text);
      }
    }
    t.sending += std::chrono::duration<double>(Clock::now() - start).count();
    (void)co_await scope.Sleep(500ms);  // the last snapshots arrive
    t.cpu += bench::CpuSeconds(server_) - cpu0;
    t.snapshots += readers_.snapshots() - snaps0;
    t.frames += static_cast<std::size_t>(total);
    for (const auto& f : feeds_) t.holds += static_cast<std::size_t>(f.holds) * kViewsPerHub;
  }

  // Closes every view and waits for every hub to end.
  Task<bool> close(const core::Scope& scope) {
    for (const auto& v : views_) ::shutdown(v->fd, SHUT_RDWR);
    bool ended = true;
    while (
        !std::all_of(views_.begin(), views_.end(), [](const auto& v) { return v->ended.load(); })) {
      if (!co_await scope.Sleep(2ms)) {
        ended = false;
        break;
      }
    }
    for (const auto& v : views_) ::close(v->fd);
    for (auto& f : feeds_) {
      if (!co_await f.up->WaitEnded(scope)) co_return false;
    }
    co_return ended;
  }

  std::vector<double> latencies() { return readers_.takeLatencies(); }

 private:
  // Whether every view of hub `h` has seen it live.
  bool live(std::size_t h) const {
    return std::all_of(views_.begin(), views_.end(), [h](const auto& v) {
      return v->hub != static_cast<int>(h) || v->live.load();
    });
  }

  fakes::TwitchOnThread& twitch_;
  fakes::FakeEventSub& eventsub_;
  std::string address_;
  pid_t server_;
  std::vector<moderator> mods_;
  std::vector<sendTimes> sent_;
  readers readers_;
  std::vector<std::unique_ptr<view>> views_;
  std::vector<feed> feeds_;
};

// Runs the lives of the load and prints what they measured; false when a step failed.
Task<bool> measure(core::Scope scope, driver& d, int hubs, int rate, int seconds) {
  const int frames = rate * seconds;
  const int lives = (frames + kLife - 1) / kLife;
  totals t;
  for (int life = 0; life < lives; ++life) {
    if (!co_await d.open(scope, life)) {
      fmt::print(stderr, "life {}: the views did not open\n", life);
      co_return false;
    }
    const int perHub = std::min(kLife, frames - life * kLife);
    co_await d.send(scope, life, perHub, rate, t);
    if (!co_await d.close(scope)) {
      fmt::print(stderr, "life {}: the hubs did not end\n", life);
      co_return false;
    }
  }
  const auto latencies = d.latencies();
  fmt::print("load: {} hubs x {} views, {} frames/s per hub, {} lives of at most {} frames\n", hubs,
             kViewsPerHub, rate, lives, kLife);
  fmt::print("  frames sent {} in {:.2f} s ({:.0f}/s)\n", t.frames, t.sending,
             static_cast<double>(t.frames) / t.sending);
  fmt::print("  snapshots delivered {} ({:.0f}/s over all views)\n", t.snapshots,
             static_cast<double>(t.snapshots) / t.sending);
  // A hold a view never saw was resolved before a snapshot reached it: its latency exceeded the
  // row's life in the queue, so it is reported apart from the percentiles.
  fmt::print("  holds shown {} of {} (each hold once per view of its hub)\n", latencies.size(),
             t.holds);
  fmt::print("  server CPU {:.3f} s: {:.2f} µs per delivered snapshot\n", t.cpu,
             t.snapshots ? t.cpu * 1e6 / static_cast<double>(t.snapshots) : 0.0);
  fmt::print("  hold-to-snapshot latency ms: p50 {:.3f}, p99 {:.3f}, max {:.3f}\n",
             bench::Percentile(latencies, 0.5), bench::Percentile(latencies, 0.99),
             bench::Percentile(latencies, 1.0));
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: load_private_hubs <murlow binary> [hubs] [rate] [seconds]\n");
    return 2;
  }
  const std::string binary = argv[1];
  const int hubs = argc > 2 ? std::atoi(argv[2]) : 16;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 500;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const int lives = (rate * seconds + kLife - 1) / kLife;
  // Each life opens four streams per moderator; a session opens at most 12 a minute.
  const int sessions = (lives * kViewsPerHub + kStreamsPerSession - 1) / kStreamsPerSession;

  fakes::TempDir dir("murlow-private-hubs");
  fakes::TwitchOnThread twitch;
  std::vector<moderator> mods;
  for (int h = 0; h < hubs; ++h) {
    mods.push_back({.id = std::to_string(3000 + h),
                    .channel = fmt::format("channel{}", h),
                    .broadcaster = std::to_string(6000 + h),
                    .sessions = {}});
    twitch.With([&](fakes::FakeTwitchApi& api) {
      api.AddUser({.id = mods.back().broadcaster, .login = mods.back().channel});
    });
  }
  int status = 1;
  fmt::print("load {} at the start\n", bench::LoadAverage());
  fakes::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    fakes::FakeEventSub eventsub(ex);
    std::string address;
    auto process = fakes::StartServer(binary, dir, twitch, address,
                                      {{"MURLOW_TWITCH_EVENTSUB_URL", eventsub.Url()}});
    if (!process) {
      fmt::print(stderr, "the server did not start\n");
      co_return;
    }
    for (auto& m : mods) {
      for (int s = 0; s < sessions; ++s) {
        auto b = fakes::SignIn(twitch,
                               {.id = m.id,
                                .login = "mod" + m.id,
                                .scopes = {"user:write:chat", "moderator:manage:automod"}},
                               address);
        if (!b) {
          fmt::print(stderr, "a sign-in failed\n");
          co_return;
        }
        m.sessions.push_back(*b);
      }
    }
    {
      driver d(twitch, eventsub, address, process->Pid(), std::move(mods));
      if (co_await measure(root.WithTimeout(300s), d, hubs, rate, seconds)) status = 0;
    }
    process.reset();
    co_await eventsub.Close();
  });
  fmt::print("load {} at the end\n", bench::LoadAverage());
  return status;
}
