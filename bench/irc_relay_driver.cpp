// One relay session of the built binary in a channel of a local ngircd, where a client
// connected to ngircd directly sends 1,000 lines a second for ten seconds while a browser
// polls the snapshot every second. Prints how many lines the session recorded and showed
// (its history keeps the newest 500), the binary's CPU time per received line from
// /proc/<pid>/stat (goal: under 20 µs), and the time from ngircd handing a line out (seen by a
// second direct client) to the first snapshot showing it (p50, p99, max).
//
//   load_irc_relay
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include "process_stats.hpp"
#include "support/irc_client.hpp"
#include "support/ngircd.hpp"
#include "support/signed_in.hpp"
#include "support/test_ca.hpp"

// CMake names the built binary and the resolver shim; a bare compile (style checks) gets
// the release layout.
#ifndef MURLOW_BINARY
#define MURLOW_BINARY "build/release/src/murlow"
#endif
#ifndef MURLOW_NET_SHIM
#define MURLOW_NET_SHIM "build/release/tests/libmurlow_net_shim.so"
#endif

namespace {

using namespace murlow::testing;
namespace bench = murlow::bench;
using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "irc.relay-bench.net";
constexpr const char* kPublicAddress = "93.184.216.34";
constexpr int kLines = 10'000;
constexpr auto kLineEvery = 1ms;
constexpr std::size_t kHistory = 500;
constexpr auto kIdle = 3s;

// The line number of a text this driver sent, or -1.
int lineNumber(std::string_view text) {
  constexpr std::string_view kPrefix = "load line ";
  if (!text.starts_with(kPrefix)) return -1;
  return std::atoi(std::string(text.substr(kPrefix.size())).c_str());
}

int run() {
  std::string why;
  auto irc = Ngircd::Start(kHost, "", why);
  if (!irc) {
    fmt::print(stderr, "{}\n", why);
    return 1;
  }
  TempDir dir("murlow-irc-load");
  std::ofstream(dir / "ca.pem") << SharedCa().CertPem();
  std::ofstream(dir / "irc.json") << fmt::format(
      R"([{{"id":"loadnet","name":"Load","host":"{}","port":6697,"account":"2002",)"
      R"("nick":"murlowrelay","channels":["#load"]}}])",
      kHost);
  TwitchOnThread twitch;
  std::string address;
  auto server = StartServer(MURLOW_BINARY, dir, twitch, address,
                            {{"MURLOW_IRC_CONFIG", dir / "irc.json"},
                             {"SSL_CERT_FILE", dir / "ca.pem"},
                             {"LD_PRELOAD", MURLOW_NET_SHIM},
                             {"PREVIEW_SHIM_HOSTS", std::string(kHost) + "=" + kPublicAddress},
                             {"PREVIEW_SHIM_ROUTES",
                              std::string(kPublicAddress) + "=" + std::to_string(irc->TlsPort())}});
  if (!server) {
    fmt::print(stderr, "the binary did not start\n");
    return 1;
  }
  twitch.With([](FakeTwitchApi& api) { api.AddUser({.id = "2002", .login = "owner"}); });
  auto browser = SignIn(twitch, {.id = "2002", .login = "owner"}, address);
  auto sender = IrcClient::Register(irc->PlainPort(), "sender", "", 10s);
  auto observer = IrcClient::Register(irc->PlainPort(), "observer", "", 10s);
  if (!browser || !sender || !observer || !sender->Join("#load", 10s) ||
      !observer->Join("#load", 10s)) {
    fmt::print(stderr, "sign-in or the direct clients failed\n");
    return 1;
  }
  const std::string writes = browser->Headers(true) + "Content-Type: application/json\r\n";
  auto connected = Send(address, "POST", "/api/irc/action", writes,
                        R"({"kind":"connect","network":"loadnet","requestID":"c1"})");
  if (!connected || connected->status != 200 || !observer->WaitFor("murlowrelay!", 15s)) {
    fmt::print(stderr, "the relay did not join: {}\n", connected ? connected->body : "no answer");
    return 1;
  }
  const auto snapshot = [&] {
    return Send(address, "GET", "/api/irc/snapshot?network=loadnet", browser->Headers(false));
  };

  // What the server spends with the session open and no traffic, so the figure per line can be
  // read net of it.
  const double idleBefore = bench::CpuSeconds(server->Pid());
  std::this_thread::sleep_for(kIdle);
  const double idleCpu = bench::CpuSeconds(server->Pid()) - idleBefore;

  std::vector<Clock::time_point> handedOut(kLines);
  std::atomic<int> observed = 0;
  const double cpuBefore = bench::CpuSeconds(server->Pid());
  const auto start = Clock::now();
  std::thread send([&] {
    for (int i = 0; i < kLines; ++i) {
      std::this_thread::sleep_until(start + i * kLineEvery);
      if (!sender->Send(fmt::format("PRIVMSG #load :load line {}", i))) return;
    }
  });
  std::thread watch([&] {
    while (observed < kLines) {
      auto line = observer->ReadLine(5s);
      if (!line) return;
      const auto colon = line->find(" :", 1);
      const int n = colon == std::string::npos ? -1 : lineNumber(line->substr(colon + 2));
      if (n >= 0 && n < kLines) {
        handedOut[static_cast<std::size_t>(n)] = Clock::now();
        ++observed;
      }
    }
  });

  std::vector<Clock::time_point> shown(kLines);
  std::vector<bool> seen(kLines);
  long lastSeq = 0;
  int polls = 0, shownCount = 0, misnumbered = 0;
  std::size_t largest = 0;
  for (auto next = start + 1s; lastSeq < kLines && next < start + 30s; next += 1s) {
    std::this_thread::sleep_until(next);
    auto s = snapshot();
    const auto at = Clock::now();
    if (!s || s->status != 200) continue;
    ++polls;
    const auto view = json::parse(s->body).as_object();
    const auto& messages = view.at("messages").as_array();
    largest = std::max(largest, messages.size());
    const std::string prefix = std::string(view.at("epoch").as_string()) + ":incoming:";
    for (const auto& m : messages) {
      const int n = lineNumber(m.at("text").as_string());
      const std::string_view id = m.at("id").as_string();
      const long seq = id.starts_with(prefix) ? std::atol(id.substr(prefix.size()).data()) : -1;
      if (n < 0 || seq != n + 1) {
        ++misnumbered;
        continue;
      }
      lastSeq = std::max(lastSeq, seq);
      if (!seen[static_cast<std::size_t>(n)]) {
        seen[static_cast<std::size_t>(n)] = true;
        shown[static_cast<std::size_t>(n)] = at;
        ++shownCount;
      }
    }
  }
  const double cpu = bench::CpuSeconds(server->Pid()) - cpuBefore;
  send.join();
  watch.join();

  std::vector<double> latencyMs;
  for (int i = 0; i < kLines; ++i) {
    const auto n = static_cast<std::size_t>(i);
    if (seen[n] && handedOut[n] != Clock::time_point{}) {
      latencyMs.push_back(
          std::chrono::duration<double, std::milli>(shown[n] - handedOut[n]).count());
    }
  }
  fmt::print(
      "lines={} observed_by_direct_client={} recorded_by_relay={} shown_to_browser={} polls={} "
      "largest_snapshot={} misnumbered={} server_cpu_ms={:.0f} server_cpu_us_per_line={:.2f} "
      "server_idle_cpu_ms_per_s={:.1f} latency_ms_p50={:.0f} p99={:.0f} max={:.0f} "
      "loadavg=\"{}\"\n",
      kLines, observed.load(), lastSeq, shownCount, polls, largest, misnumbered, cpu * 1e3,
      cpu * 1e6 / kLines, idleCpu * 1e3 / std::chrono::duration<double>(kIdle).count(),
      bench::Percentile(latencyMs, 0.5), bench::Percentile(latencyMs, 0.99),
      bench::Percentile(latencyMs, 1.0), bench::LoadAverage());
  server->Signal(SIGTERM);
  (void)server->Wait(15s);
  return lastSeq == kLines && largest <= kHistory && misnumbered == 0 ? 0 : 1;
}

}  // namespace

int main() {
  return run();
}
