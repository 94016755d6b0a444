// Chat sends under load: the built server in a process of its own, the fake Twitch (OAuth and
// Helix) on a thread of its own, and browsers on client threads, all on loopback. Every
// session signs in through the fake Twitch before the timed part; then each sends one message
// a second (a little over, so the one-second spacing never refuses one) to one channel.
//
// Reports the server's CPU time per send (from /proc, user plus system) and the send latency
// the browser sees, less the time the fake Helix itself takes for the two calls of a send
// (its median round trip, measured alone): the time the server adds.
//
//   load_send_load <murlow binary> [sessions=500] [seconds=20]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/signed_in.hpp"

namespace {

using namespace murlow::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClientThreads = 16;
constexpr auto kPeriod = 1010ms;

// User plus system CPU seconds of `pid` so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} <murlow binary> [sessions] [seconds]\n", argv[0]);
    return 2;
  }
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 500;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;

  TempDir dir("murlow-send-load");
  TwitchOnThread twitch;
  twitch.With([](FakeTwitchApi& api) { api.AddUser({.id = "1", .login = "streamer"}); });
  std::string address;
  auto server = StartServer(argv[1], dir, twitch, address);
  if (!server) {
    fmt::print(stderr, "the server did not start\n");
    return 1;
  }

  std::vector<Browser> browsers;
  for (int i = 0; i < sessions; ++i) {
    const TwitchUser user{.id = std::to_string(100000 + i), .login = fmt::format("user{}", i)};
    auto b = SignIn(twitch, user, address);
    if (!b) {
      fmt::print(stderr, "sign-in {} failed\n", i);
      return 1;
    }
    browsers.push_back(*b);
  }

  // The fake Helix alone: its median round trip, a refused call being as cheap as any.
  std::string helix;
  twitch.With([&](FakeTwitchApi& api) { helix = api.HelixURL(); });
  const std::string helixHost = helix.substr(7, helix.find('/', 7) - 7);
  std::vector<double> fake;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    (void)Send(helixHost, "GET", "/helix/users?login=streamer", "");
    fake.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double fakeMedian = percentile(fake, 0.5);

  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<int> ok{0}, refused{0};
  const double cpuBefore = cpuSeconds(server->Pid());
  const auto start = Clock::now() + 100ms;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> mine;
      for (int round = 0; round < seconds; ++round) {
        for (int i = t; i < sessions; i += kClientThreads) {
          std::this_thread::sleep_until(start + round * kPeriod + i * (1000ms / sessions));
          boost::json::object body{{"channel", "streamer"},
                                   {"message", fmt::format("message {} of {}", round, i)},
                                   {"requestID", fmt::format("load-{:06}-{:06}", i, round)}};
          const auto t0 = Clock::now();
          auto a = Send(address, "POST", "/api/chat/send",
                        browsers[i].Headers(true) + "Content-Type: application/json\r\n",
                        boost::json::serialize(body));
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          (a && a->status == 200 ? ok : refused)++;
        }
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  const double cpu = cpuSeconds(server->Pid()) - cpuBefore;

  const int sends = ok + refused;
  fmt::print("sessions {} seconds {} sends {} sent {} refused {}\n", sessions, seconds, sends,
             ok.load(), refused.load());
  fmt::print("server CPU per send: {:.1f} us\n", cpu * 1e6 / sends);
  fmt::print("fake Helix round trip median: {:.0f} us (two per send)\n", fakeMedian);
  fmt::print("send latency p50 {:.0f} us, p99 {:.0f} us, max {:.0f} us\n",
             percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
  fmt::print("added by the server: p50 {:.0f} us, p99 {:.0f} us\n",
             percentile(latencies, 0.5) - 2 * fakeMedian,
             percentile(latencies, 0.99) - 2 * fakeMedian);
  server->Signal(SIGTERM);
  (void)server->Wait(20s);
  return 0;
}
