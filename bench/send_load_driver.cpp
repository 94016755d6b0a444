// Chat sends under load: the built server in a process of its own, the fake Twitch (OAuth and
// Helix) on a thread of its own, and browsers on client threads, all on loopback. Every
// session signs in through the fake Twitch before the timed part and keeps one connection
// open, as a page does; then each sends one message a second to one channel: a little over a
// second apart, and never sooner than a second after its last answer, so the server's
// one-second spacing refuses none.
//
// Reports the server's CPU time per send (from /proc, user plus system, over the timed part)
// and the send latency the browser sees. The time the fake Helix itself takes is measured
// alongside: a control client makes the same Helix calls a send makes, at its own steady
// pace, during the timed part. What the server adds is the send latency less the control's,
// at the same percentile.
//
// Each client thread has one send in flight at a time. 16 of them never pass the server's 16
// account request slots; 500 sends a second then need answers within 32 ms. More threads
// keep the pace with slower answers, and the server refuses what its slots cannot hold
// (counted by status).
//
//   load_send_load [sessions=500] [seconds=20] [client threads=16] [murlow binary]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.hpp"
#include "support/signed_in.hpp"

namespace {

using namespace murlow::testing;
namespace bench = murlow::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = 1010ms;
#ifdef MURLOW_BINARY
constexpr const char* kBinary = MURLOW_BINARY;
#else
constexpr const char* kBinary = "build/release/src/murlow";
#endif
constexpr auto kControlPeriod = 20ms;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

int argument(int argc, char** argv, int i, int fallback, int lo, int hi) {
  if (argc <= i) return fallback;
  return std::clamp(std::atoi(argv[i]), lo, hi);
}

// The two Helix calls of a plain send, made straight to the fake with a user token of its own.
struct helixControl {
  KeptAlive connection;
  std::string headers;
  int pairs = 0;

  bool pair() {
    ++pairs;
    auto user = connection.Send("GET", "/helix/users?login=streamer", headers);
    auto post = connection.Send(
        "POST", "/helix/chat/messages", headers + "Content-Type: application/json\r\n",
        R"({"broadcaster_id":"1","sender_id":"99","message":"control message"})");
    return user && user->status == 200 && post && post->status == 200;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argument(argc, argv, 1, 500, 1, 1000);
  const int seconds = argument(argc, argv, 2, 20, 1, 120);
  const int clientThreads = argument(argc, argv, 3, 16, 1, 256);
  const std::string binary = argc > 4 ? argv[4] : kBinary;

  TempDir dir("murlow-send-load");
  TwitchOnThread twitch;
  const TwitchUser streamer{.id = "1", .login = "streamer"};
  const TwitchUser controlUser{.id = "99", .login = "control"};
  std::string helixHost;
  TwitchTokens controlTokens;
  twitch.With([&](FakeTwitchApi& api) {
    api.AddUser(streamer);
    api.AddUser(controlUser);
    controlTokens = api.IssueTokens(controlUser);
    const std::string helix = api.HelixURL();
    helixHost = helix.substr(7, helix.find('/', 7) - 7);
  });
  std::string address;
  auto server = StartServer(binary, dir, twitch, address);
  if (!server) {
    fmt::print(stderr, "the server did not start\n");
    return 1;
  }

  std::vector<Browser> browsers;
  std::vector<KeptAlive> connections;
  for (int i = 0; i < sessions; ++i) {
    const TwitchUser user{.id = std::to_string(100000 + i), .login = fmt::format("user{}", i)};
    auto b = SignIn(twitch, user, address);
    if (!b) {
      fmt::print(stderr, "sign-in {} failed\n", i);
      return 1;
    }
    browsers.push_back(*b);
    connections.emplace_back(address);
  }

  helixControl control{.connection = KeptAlive(helixHost),
                       .headers = fmt::format("Authorization: Bearer {}\r\nClient-Id: {}\r\n",
                                              controlTokens.access, FakeTwitchApi::kClientID)};
  if (!control.pair()) {
    fmt::print(stderr, "the fake Helix refused the control calls\n");
    return 1;
  }

  fmt::print(stderr, "{} sessions signed in; server pid {}; timed part starts\n", sessions,
             server->Pid());
  std::mutex mu;
  std::vector<double> latencies;
  std::vector<double> controlTimes;
  std::map<int, int> statuses;  // 0: no answer
  std::atomic<bool> running{true};
  const auto start = Clock::now() + 100ms;
  const double cpuBefore = bench::CpuSeconds(server->Pid());

  std::thread controller([&] {
    for (auto next = start; running; next += kControlPeriod) {
      std::this_thread::sleep_until(next);
      const auto t0 = Clock::now();
      if (control.pair()) controlTimes.push_back(micros(Clock::now() - t0));
    }
  });
  std::vector<Clock::time_point> answered(static_cast<std::size_t>(sessions), start - 1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < clientThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> mine;
      std::map<int, int> mineStatuses;
      for (int round = 0; round < seconds; ++round) {
        for (int i = t; i < sessions; i += clientThreads) {
          std::this_thread::sleep_until(
              std::max(start + round * kPeriod + i * (1000ms / sessions), answered[i] + 1001ms));
          boost::json::object body{{"channel", "streamer"},
                                   {"message", fmt::format("message {} of {}", round, i)},
                                   {"requestID", fmt::format("load-{:06}-{:06}", i, round)}};
          const auto t0 = Clock::now();
          auto a =
              connections[i].Send("POST", "/api/chat/send",
                                  browsers[i].Headers(true) + "Content-Type: application/json\r\n",
                                  boost::json::serialize(body));
          answered[i] = Clock::now();
          mine.push_back(micros(answered[i] - t0));
          ++mineStatuses[a ? a->status : 0];
        }
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      for (auto [status, n] : mineStatuses) statuses[status] += n;
    });
  }
  for (auto& th : threads) th.join();
  const double cpu = bench::CpuSeconds(server->Pid()) - cpuBefore;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  controller.join();

  std::size_t lookups = 0, posts = 0;
  twitch.With([&](FakeTwitchApi& api) {
    lookups = api.HelixCalls("/users", "GET").size();
    posts = api.HelixCalls("/chat/messages", "POST").size();
  });
  const int sends = static_cast<int>(latencies.size());
  std::string answers;
  for (auto [status, n] : statuses) answers += fmt::format(" {}: {}", status, n);
  const double controlP50 = bench::Percentile(controlTimes, 0.5);
  const double controlP99 = bench::Percentile(controlTimes, 0.99);
  fmt::print("sessions {} seconds {} client threads {} sends {}, answers by status:{}\n", sessions,
             seconds, clientThreads, sends, answers);
  fmt::print("timed part {:.1f} s: {:.0f} sends a second\n", elapsed, sends / elapsed);
  fmt::print("fake Helix saw {} user lookups and {} posts, {} of each from the control\n", lookups,
             posts, control.pairs);
  fmt::print("server CPU per send: {:.1f} us ({:.2f} s over the timed part)\n", cpu * 1e6 / sends,
             cpu);
  fmt::print("send latency p50 {:.0f} us, p99 {:.0f} us, max {:.0f} us\n",
             bench::Percentile(latencies, 0.5), bench::Percentile(latencies, 0.99),
             bench::Percentile(latencies, 1.0));
  fmt::print("fake Helix, lookup and post: p50 {:.0f} us, p99 {:.0f} us ({} pairs)\n", controlP50,
             controlP99, controlTimes.size());
  fmt::print("added by the server: p50 {:.0f} us, p99 {:.0f} us\n",
             bench::Percentile(latencies, 0.5) - controlP50,
             bench::Percentile(latencies, 0.99) - controlP99);
  server->Signal(SIGTERM);
  (void)server->Wait(20s);
  return statuses[200] == sends ? 0 : 1;
}
