// Incoming whispers under load: the built server in a process of its own; the fake Twitch
// (OAuth and Helix) on a thread of its own; the fake EventSub on this thread's event loop; the
// fan-out's browser views on one more thread, read with plain sockets and a minimal frame
// reader so that the driver's own cost per whisper stays small beside the server's. All on
// loopback.
//
// Fan-out: one user's hub with `views` attached views (a server takes at most 32), the fake
// EventSub sending `rate` whispers per second for `seconds`: delivered whispers per second,
// the server's CPU time per delivered whisper, and latency percentiles from the fake's send to
// the view's receipt (each whisper carries its send time). Goals: p99 under 5 ms, under 20 µs
// of CPU per delivery. The driver's own CPU time is printed beside the server's.
// Memory: `users` users with two idle views each (at most 32 views): the server's resident
// memory per added idle view, over the views after the first. Goal: under 64 KiB.
//
//   load_whisper_fanout <murlow binary> [views=32] [rate=2000] [seconds=10] [users=16]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// One view of the whisper route over a plain socket: the upgrade, then server frames (never
// masked, never compressed: the route declines deflate) cut from what arrives.
struct rawView {
  int fd = -1;
  std::string in;
  bool connected = false;  // its hub reported "connected"
  bool ended = false;
};

// "host:port" of the server, dialled and upgraded; -1 when that failed. What followed the
// response's head is left in `rest`.
int upgrade(const fakes::Browser& b, std::string& rest) {
  const auto colon = b.address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(b.address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, b.address.substr(0, colon).c_str(), &to.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request = fmt::format(
      "GET /api/auth/whispers HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
      "13\r\nOrigin: {}\r\nCookie: {}\r\n\r\n",
      b.address, b.origin, b.session);
  std::string head;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  char chunk[4096];
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 16384) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  if (end == std::string::npos || !head.starts_with("HTTP/1.1 101")) {
    fmt::print(stderr, "view: {}\n", head.substr(0, head.find("\r\n")));
    ::close(fd);
    return -1;
  }
  rest = head.substr(end + 4);
  return fd;
}

// The views of the fan-out, read on a thread of their own until Stop.
class viewReader {
 public:
  ~viewReader() {
    Stop();
    for (auto& v : views_) ::close(v.fd);
  }

  bool Open(const fakes::Browser& b, int count) {
    for (int i = 0; i < count; ++i) {
      rawView v;
      v.fd = upgrade(b, v.in);
      if (v.fd < 0) return false;
      views_.push_back(std::move(v));
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }
  // Views whose hub reported "connected" (or that ended).
  int Ready() const { return ready_.load(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Valid after Stop.
  std::size_t delivered = 0;
  std::vector<double> latencies;  // milliseconds
  double cpu = 0;                 // of the reading thread

 private:
  void run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < views_.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, views_[i].fd, &e);
    }
    for (auto& v : views_) frames(v, nowNanos());
    std::vector<char> chunk(256 * 1024);
    std::array<epoll_event, 64> woken{};
    while (!stop_) {
      const int n = ::epoll_wait(ep, woken.data(), static_cast<int>(woken.size()), 20);
      const std::int64_t now = nowNanos();
      for (int k = 0; k < n; ++k) {
        rawView& v = views_[woken[static_cast<std::size_t>(k)].data.u64];
        const ssize_t got = ::recv(v.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          end(v);
        } else if (got > 0) {
          v.in.append(chunk.data(), static_cast<std::size_t>(got));
          frames(v, now);
        }
        if (v.ended) ::epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
      }
    }
    ::close(ep);
    cpu = cpuSeconds(RUSAGE_THREAD);
  }

  void end(rawView& v) {
    if (!v.ended && !v.connected) ++ready_;
    v.ended = true;
  }

  // Takes every whole frame of `v.in`, received at `now`.
  void frames(rawView& v, std::int64_t now) {
    std::size_t at = 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(v.in[at + i]); };
    while (!v.ended && v.in.size() - at >= 2) {
      std::size_t head = 2;
      std::uint64_t length = byte(1) & 0x7f;
      if ((byte(1) & 0x80) != 0) {
        end(v);  // a server never masks
        break;
      }
      if (length >= 126) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (v.in.size() - at < 2 + bytes) break;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | byte(2 + i);
        head += bytes;
      }
      if (v.in.size() - at < head + length) break;
      const int opcode = byte(0) & 0x0f;
      const std::string_view payload(v.in.data() + at + head, length);
      at += head + length;
      if (opcode == 8) {
        end(v);
      } else if (opcode == 1 || opcode == 0) {
        message(v, payload, now);
      }
    }
    v.in.erase(0, at);
  }

  void message(rawView& v, std::string_view payload, std::int64_t now) {
    constexpr std::string_view kStamp = R"("text":"t=)";
    if (const auto at = payload.find(kStamp); at != std::string_view::npos) {
      const std::int64_t sent = std::strtoll(payload.data() + at + kStamp.size(), nullptr, 10);
      ++delivered;
      latencies.push_back(static_cast<double>(now - sent) / 1e6);
    } else if (!v.connected && payload.find(R"("state":"connected")") != std::string::npos) {
      v.connected = true;
      ++ready_;
    }
  }

  std::vector<rawView> views_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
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

Task<void> fanout(core::Scope scope, fakes::FakeEventSub& eventsub, const fakes::Browser& b,
                  pid_t server, int views, int rate, int seconds) {
  viewReader reader;
  if (!reader.Open(b, views)) co_return;
  auto up = co_await eventsub.Next(scope);
  if (!up) co_return;
  while (reader.Ready() < views) {
    if (!co_await scope.Sleep(10ms)) co_return;
  }

  const std::string load = bench::LoadAverage();
  const double cpu0 = bench::CpuSeconds(server);
  const double self0 = cpuSeconds(RUSAGE_SELF);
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
  const double self = cpuSeconds(RUSAGE_SELF) - self0;
  reader.Stop();
  const double wall = std::chrono::duration<double>(sentFor).count();
  const std::size_t delivered = reader.delivered;
  fmt::print("fan-out: {} views, {} whispers sent in {:.2f} s ({:.0f}/s), load {}\n", views, total,
             wall, static_cast<double>(total) / wall, load);
  fmt::print("  delivered {} ({:.0f}/s; expected {})\n", delivered,
             static_cast<double>(delivered) / wall, total * views);
  fmt::print("  server CPU {:.3f} s: {:.2f} µs per delivered whisper\n", cpu,
             delivered ? cpu * 1e6 / static_cast<double>(delivered) : 0.0);
  fmt::print("  driver CPU {:.3f} s (views thread {:.3f} s)\n", self, reader.cpu);
  fmt::print("  latency ms: p50 {:.3f}, p99 {:.3f}, max {:.3f}\n",
             bench::Percentile(reader.latencies, 0.5), bench::Percentile(reader.latencies, 0.99),
             bench::Percentile(reader.latencies, 1.0));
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
