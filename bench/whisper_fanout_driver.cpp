// Incoming whispers under load: the built server in a process of its own; the fake Twitch
// (OAuth and Helix) on a thread of its own; the fake EventSub and the browser views on this
// thread's event loop, all on loopback.
//
// Fan-out: one user's hub with `views` attached views (a server takes at most 32), the fake
// EventSub sending `rate` whispers per second for `seconds`: delivered whispers per second,
// the server's CPU time per delivered whisper, and fake-to-view latency percentiles (each
// whisper carries its send time). Goals: p99 under 5 ms, under 20 µs of CPU per delivery.
// Memory: `users` users with two idle views each (at most 32 views): the server's resident
// memory per added idle view, over the views after the first. Goal: under 64 KiB.
//
//   load_whisper_fanout <murlow binary> [views=32] [rate=2000] [seconds=10] [users=16]
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/task_group.hpp"
#include "net/websocket_client.hpp"
#include "process_stats.hpp"
#include "support/fake_eventsub.hpp"
#include "support/loop.hpp"
#include "support/signed_in.hpp"

namespace {

using namespace murlow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fakes = murlow::testing;
namespace frames = murlow::testing::eventsub_frames;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct tally {
  std::size_t delivered = 0;
  std::vector<double> latencies;  // milliseconds
};

Task<std::shared_ptr<net::WebSocket>> openView(const core::Scope& scope, const fakes::Browser& b) {
  net::WebSocketDialOptions options;
  options.headers.Set("Origin", b.origin);
  options.headers.Set("Cookie", b.session);
  auto ws = co_await net::Dial(scope, "ws://" + b.address + "/api/auth/whispers", options);
  if (!ws) {
    fmt::print(stderr, "view: {}\n", ws.error().Text());
    co_return nullptr;
  }
  co_return std::make_shared<net::WebSocket>(std::move(*ws));
}

Task<bool> untilConnected(net::WebSocket& ws) {
  for (;;) {
    auto text = co_await ws.Read();
    if (!text) co_return false;
    if (text->find(R"("state":"connected")") != std::string::npos) co_return true;
  }
}

// Counts whispers and their latency until the view ends.
Task<void> watch(std::shared_ptr<net::WebSocket> ws, tally& t) {
  for (;;) {
    auto text = co_await ws->Read();
    if (!text) co_return;
    const auto at = text->find("t=");
    if (at == std::string::npos) continue;
    const std::int64_t sent = std::strtoll(text->c_str() + at + 2, nullptr, 10);
    ++t.delivered;
    t.latencies.push_back(static_cast<double>(nowNanos() - sent) / 1e6);
  }
}

Task<void> fanout(core::Scope scope, fakes::FakeEventSub& eventsub, const fakes::Browser& b,
                  pid_t server, int views, int rate, int seconds) {
  std::vector<std::shared_ptr<net::WebSocket>> open;
  for (int i = 0; i < views; ++i) {
    auto ws = co_await openView(scope, b);
    if (!ws) co_return;
    open.push_back(ws);
  }
  auto up = co_await eventsub.Next(scope);
  if (!up) co_return;
  for (auto& ws : open) {
    if (!co_await untilConnected(*ws)) co_return;
  }
  tally t;
  core::TaskGroup watchers(scope);
  for (auto& ws : open) watchers.Spawn(watch(ws, t));

  const double cpu0 = bench::CpuSeconds(server);
  const auto start = Clock::now();
  const std::int64_t total = static_cast<std::int64_t>(rate) * seconds;
  constexpr auto kTick = 5ms;
  const auto due = [start, rate](std::int64_t n) {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(n) / rate));
  };
  for (std::int64_t n = 0; n < total;) {
    const auto wait = due(n) - Clock::now();
    if (wait > Clock::duration::zero()) {
      (void)co_await scope.Sleep(std::min<Clock::duration>(wait, kTick));
    }
    for (; n < total && due(n) <= Clock::now(); ++n) {
      const std::string id = fmt::format("w{}", n);
      // Built apart from the await: GCC 12 frees an aggregate temporary of one twice.
      const std::string frame =
          frames::Notification({.message_id = "m" + id,
                                .whisper_id = id,
                                .text = fmt::format("t={} hello", nowNanos())});
      (void)co_await up->Send(frame);
    }
  }
  const auto sentFor = Clock::now() - start;
  (void)co_await scope.Sleep(1s);  // the last ones arrive
  const double cpu = bench::CpuSeconds(server) - cpu0;
  const double wall = std::chrono::duration<double>(sentFor).count();
  fmt::print("fan-out: {} views, {} whispers sent in {:.2f} s ({:.0f}/s)\n", views, total, wall,
             static_cast<double>(total) / wall);
  fmt::print("  delivered {} ({:.0f}/s; expected {})\n", t.delivered,
             static_cast<double>(t.delivered) / wall, total * views);
  fmt::print("  server CPU {:.3f} s: {:.2f} µs per delivered whisper\n", cpu,
             t.delivered ? cpu * 1e6 / static_cast<double>(t.delivered) : 0.0);
  fmt::print("  latency ms: p50 {:.3f}, p99 {:.3f}, max {:.3f}\n",
             bench::Percentile(t.latencies, 0.5), bench::Percentile(t.latencies, 0.99),
             bench::Percentile(t.latencies, 1.0));
  for (auto& ws : open) ws->CloseNow();
  co_await watchers.Close();
}

Task<void> idleMemory(core::Scope scope, fakes::FakeEventSub& eventsub,
                      const std::vector<fakes::Browser>& users, pid_t server) {
  std::vector<std::shared_ptr<net::WebSocket>> open;
  long first = 0;
  for (const auto& b : users) {
    for (int tab = 0; tab < 2; ++tab) {
      auto ws = co_await openView(scope, b);
      if (!ws) co_return;
      if (!co_await untilConnected(*ws)) co_return;
      open.push_back(ws);
      if (open.size() == 1) {
        (void)co_await scope.Sleep(500ms);
        first = bench::StatusKiB(server, "VmRSS");
      }
    }
    if (!co_await eventsub.Next(scope)) co_return;
  }
  (void)co_await scope.Sleep(500ms);
  const long all = bench::StatusKiB(server, "VmRSS");
  fmt::print(
      "idle: {} views of {} users: resident {} KiB after the first, {} KiB after all: "
      "{:.1f} KiB per added view\n",
      open.size(), users.size(), first, all,
      static_cast<double>(all - first) / static_cast<double>(open.size() - 1));
  for (auto& ws : open) ws->CloseNow();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr,
               "usage: load_whisper_fanout <murlow binary> [views] [rate] [seconds] [users]\n");
    return 2;
  }
  const std::string binary = argv[1];
  const int views = argc > 2 ? std::atoi(argv[2]) : 32;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const int users = argc > 5 ? std::atoi(argv[5]) : 16;

  fakes::TempDir dir("murlow-whisper-fanout");
  fakes::TwitchOnThread twitch;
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
    auto viewer = fakes::SignIn(twitch, {.id = "1001", .login = "viewer"}, address);
    if (!viewer) co_return;
    co_await fanout(root.WithTimeout(120s), eventsub, *viewer, process->Pid(), views, rate,
                    seconds);
    (void)co_await root.Sleep(1s);  // the hub leaves with its last view

    std::vector<fakes::Browser> signedIn;
    for (int u = 0; u < users; ++u) {
      auto b = fakes::SignIn(
          twitch, {.id = std::to_string(5000 + u), .login = fmt::format("user{}", u)}, address);
      if (!b) co_return;
      signedIn.push_back(*b);
    }
    co_await idleMemory(root.WithTimeout(120s), eventsub, signedIn, process->Pid());
    process.reset();
    co_await eventsub.Close();
  });
  return 0;
}
