// Public chat relay under load: the built server in a process of its own, a fake Twitch chat
// upstream and browser sockets in this one (each on a thread and event loop of its own), all
// on loopback. Each browser socket watches 3 of 24 channels, so with 32 sockets every channel
// line reaches 4 browsers and the join budget of 96 is used up.
//
// Reports the server's resident memory per idle socket (its growth from one idle socket to all
// of them, over the sockets added: code pages and shared buffers the first one brings in are
// not per socket; anonymous memory apart), then delivered lines per second and
// server CPU seconds per million delivered lines with the upstream pushing as fast as it can,
// then upstream-to-browser latency percentiles at a fixed delivered rate. The browser sockets
// offer permessage-deflate as browsers do, or not with "plain"; the throughput line gives the
// bytes the browser sockets received per delivered line (TCP payload: frames and their headers)
// either way. The fake upstream never compresses.
//
//   load_relay <murlow binary> [sockets=32] [seconds=10] [delivered lines/s for latency=20000]
//              [deflate|plain]
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/scope.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "net/websocket_client.hpp"
#include "process_stats.hpp"

namespace {

using namespace murlow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 24;
constexpr int kChannelsPerSocket = 3;
constexpr int kLinesPerMessage = 16;  // Twitch packs several lines into one message too

std::string channelName(int c) {
  return fmt::format("chan{:02}", c);
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A tagged PRIVMSG of about 300 bytes carrying its send time.
std::string chatLine(int channel, std::int64_t n) {
  return fmt::format(
      "@badge-info=subscriber/12;badges=subscriber/12,premium/1;client-nonce=4c6e3a1b;"
      "color=#1E90FF;display-name=Viewer{0};emotes=;first-msg=0;flags=;id=aa{0:030};mod=0;"
      "returning-chatter=0;room-id=1234{1};subscriber=1;tmi-sent-ts=1700000000000;turbo=0;"
      "user-id=9{0};user-type= :viewer{0}!viewer{0}@viewer{0}.tmi.twitch.tv PRIVMSG #{2} "
      ":t={3} hello there, this is a fairly ordinary chat line\r\n",
      n, channel, channelName(channel), nowNanos());
}

// The fake upstream: answers logins and joins, and pushes lines to every connection that
// joined their channel.
class upstream {
 public:
  explicit upstream(asio::io_context& ctx) : ctx_(ctx), root_(ctx.get_executor()) {}

  std::string Listen() {
    server_ = std::make_unique<net::Server>(
        root_, [this](net::ResponseWriter& w, net::Request& r) { return serve(w, r); });
    if (auto bound = server_->Listen("127.0.0.1:0"); !bound) std::exit(1);
    asio::co_spawn(ctx_, server_->Serve(), asio::detached);
    return server_->Address();
  }

  int Joined() const { return joined_; }
  std::int64_t Pushed() const { return pushed_; }

  // Pushes `upstreamRate` lines per second (0: as fast as the sockets take them) until `end`.
  Task<void> Push(double upstreamRate, Clock::time_point end) {
    const auto start = Clock::now();
    std::int64_t n = 0;
    while (Clock::now() < end) {
      if (upstreamRate > 0) {
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(n) / upstreamRate));
        if (due > Clock::now() && !co_await root_.Sleep(due - Clock::now())) co_return;
      }
      const int channel = static_cast<int>((n / kLinesPerMessage) % kChannels);
      std::string message;
      for (int k = 0; k < kLinesPerMessage; ++k) message += chatLine(channel, n + k);
      n += kLinesPerMessage;
      const auto targets = conns_;  // a connection may leave while we write
      for (auto& c : targets) {
        if (c->channels.contains(channelName(channel))) (void)co_await c->ws.Write(message);
      }
      pushed_ = n;
    }
  }

  void Stop() {
    asio::post(ctx_, [this] { root_.Cancel(); });
  }

 private:
  struct conn {
    net::WebSocket ws;
    std::set<std::string> channels;
  };

  Task<void> serve(net::ResponseWriter& w, net::Request& r) {
    net::AcceptOptions options;
    options.check_origin = [](const net::Request&) { return true; };
    options.socket.read_limit = 1 << 20;
    options.scope = root_;
    options.deflate = false;
    auto ws = co_await net::Accept(w, r, std::move(options));
    if (!ws) co_return;
    auto c = std::make_shared<conn>(conn{std::move(*ws), {}});
    conns_.push_back(c);
    for (;;) {
      auto text = co_await c->ws.Read();
      if (!text) break;
      std::string_view rest = *text;
      while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find("\r\n"));
        rest.remove_prefix(std::min(rest.size(), line.size() + 2));
        if (line.starts_with("NICK ")) {
          (void)co_await c->ws.Write(":tmi.twitch.tv 001 justinfan1 :Welcome, GLHF!\r\n");
        } else if (line.starts_with("PING")) {
          (void)co_await c->ws.Write("PONG :tmi.twitch.tv\r\n");
        } else if (line.starts_with("JOIN ")) {
          std::string_view list = line.substr(5);
          while (!list.empty()) {
            const std::string_view one = list.substr(0, list.find(','));
            list.remove_prefix(std::min(list.size(), one.size() + 1));
            const std::string name(one.substr(1));
            c->channels.insert(name);
            ++joined_;
            (void)co_await c->ws.Write(
                fmt::format(":justinfan1!justinfan1@justinfan1.tmi.twitch.tv JOIN #{}\r\n", name));
          }
        }
      }
    }
    std::erase(conns_, c);
  }

  asio::io_context& ctx_;
  core::Scope root_;
  std::unique_ptr<net::Server> server_;
  std::vector<std::shared_ptr<conn>> conns_;
  std::atomic<int> joined_ = 0;
  std::atomic<std::int64_t> pushed_ = 0;
};

// The browser sockets: count delivered lines and, when asked, their latencies.
class browsers {
 public:
  browsers(asio::io_context& ctx, bool deflate)
      : ctx_(ctx), root_(ctx.get_executor()), deflate_(deflate) {}

  // Sockets number `first` up to `end`, each with its own three channels.
  void Open(const std::string& address, int first, int end) {
    for (int s = first; s < end; ++s) {
      std::string list;
      for (int k = 0; k < kChannelsPerSocket; ++k) {
        if (k > 0) list += ',';
        list += channelName((s * kChannelsPerSocket + k) % kChannels);
      }
      asio::co_spawn(ctx_, read("ws://" + address + "/api/chat?channels=" + list), asio::detached);
    }
  }

  std::int64_t Delivered() const { return delivered_.load(); }
  void Sample(bool on) { sampling_ = on; }
  std::vector<double> Latencies() {
    std::lock_guard lock(mu_);
    return latencies_;
  }
  void Stop() {
    asio::post(ctx_, [this] { root_.Cancel(); });
  }

 private:
  Task<void> read(std::string url) {
    net::WebSocketDialOptions options;
    options.read_limit = 1 << 20;
    options.deflate = deflate_;
    auto ws = co_await net::Dial(root_, url, std::move(options));
    if (!ws) {
      fmt::print(stderr, "browser socket: {}\n", ws.error().Text());
      std::exit(1);
    }
    for (;;) {
      auto text = co_await ws->Read();
      if (!text) co_return;
      const auto at = text->find("\"text\":\"t=");
      if (at == std::string::npos) continue;
      ++delivered_;
      if (sampling_) {
        const std::int64_t sent = std::atoll(text->c_str() + at + 10);
        std::lock_guard lock(mu_);
        latencies_.push_back(static_cast<double>(nowNanos() - sent) / 1e6);
      }
    }
  }

  asio::io_context& ctx_;
  core::Scope root_;
  bool deflate_;
  std::atomic<std::int64_t> delivered_ = 0;
  std::atomic<bool> sampling_ = false;
  std::mutex mu_;
  std::vector<double> latencies_;
};

// The kernel's count of bytes received, which glibc's tcp_info stops short of.
struct wideTcpInfo {
  tcp_info base;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
  std::uint64_t bytes_received;
};
static_assert(sizeof(tcp_info) == 104, "the kernel's fields follow glibc's at offset 104");

// TCP payload bytes received so far by this process's sockets connected to `port` on loopback:
// what the server wrote to the browser sockets, whatever their messages held.
double receivedFrom(unsigned short port) {
  double total = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (const dirent* e = ::readdir(fds)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    wideTcpInfo info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= sizeof info) {
      total += static_cast<double>(info.bytes_received);
    }
  }
  ::closedir(fds);
  return total;
}

// Waits until no line has arrived for half a second: the server's queues are empty.
void drain(const browsers& br) {
  for (std::int64_t before = -1; before != br.Delivered();) {
    before = br.Delivered();
    std::this_thread::sleep_for(500ms);
  }
}

template <class F>
void waitUntil(F done, std::chrono::seconds limit, const char* what) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) {
      fmt::print(stderr, "timed out waiting for {}\n", what);
      std::exit(1);
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Whether a TCP connection to `address` (host:port) is accepted.
bool listening(const std::string& address) {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket socket(ctx);
  const auto colon = address.rfind(':');
  const boost::asio::ip::tcp::endpoint at(
      boost::asio::ip::make_address(address.substr(0, colon)),
      static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
  boost::system::error_code ec;
  socket.connect(at, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: load_relay <murlow binary> [sockets] [seconds] [lines/s]\n");
    return 2;
  }
  const std::string binary = std::filesystem::absolute(argv[1]);
  const int sockets = argc > 2 ? std::atoi(argv[2]) : 32;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const double paced = argc > 4 ? std::atof(argv[4]) : 20000;
  const bool deflate = argc <= 5 || std::string_view(argv[5]) != "plain";
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context upCtx(1);
  upstream up(upCtx);
  const std::string upAddress = up.Listen();
  std::thread upThread([&] { upCtx.run(); });

  char pattern[] = "/tmp/murlow-relay-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::filesystem::create_directories(dir + "/web/dist");
  std::ofstream(dir + "/web/dist/index.html") << "<!doctype html>";
  const auto port = static_cast<unsigned short>(20000 + ::getpid() % 20000);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env = {
      "MURLOW_ADDR=" + address, "MURLOW_ENV_FILE=" + dir + "/none", "MURLOW_LOG_LEVEL=error",
      "MURLOW_TWITCH_IRC_URL=ws://" + upAddress, "MURLOW_RECENT_MESSAGES_URL=http://127.0.0.1:9/"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* args[] = {const_cast<char*>(binary.c_str()), nullptr};
  pid_t server = 0;
  if (::chdir(dir.c_str()) != 0 ||
      ::posix_spawn(&server, binary.c_str(), nullptr, nullptr, args, envp.data()) != 0) {
    fmt::print(stderr, "cannot start {}\n", binary);
    return 1;
  }
  waitUntil([&] { return listening(address); }, 60s, "the server's listener");
  asio::io_context brCtx(1);
  browsers br(brCtx, deflate);
  auto work = asio::make_work_guard(brCtx);
  std::thread brThread([&] { brCtx.run(); });
  // Joins are paced like Twitch's: this takes a while for 96 channels. One socket first, so
  // the code and the buffers every socket shares are in place before the baseline.
  auto openIdle = [&](int first, int end) {
    br.Open(address, first, end);
    waitUntil([&] { return up.Joined() >= end * kChannelsPerSocket; }, 300s, "joins");
    std::this_thread::sleep_for(1s);
  };
  openIdle(0, 1);
  const long baseAnon = bench::StatusKiB(server, "RssAnon"),
             baseRSS = bench::StatusKiB(server, "VmRSS");
  openIdle(1, sockets);
  const long idleAnon = bench::StatusKiB(server, "RssAnon"),
             idleRSS = bench::StatusKiB(server, "VmRSS");
  const double added = sockets - 1;
  fmt::print(
      "idle: sockets={} server_rss_kib={} anon_kib={} per_added_socket: rss_kib={:.1f} "
      "anon_kib={:.1f}\n",
      sockets, idleRSS, idleAnon, static_cast<double>(idleRSS - baseRSS) / added,
      static_cast<double>(idleAnon - baseAnon) / added);

  // Throughput: as fast as the sockets take lines.
  {
    const double cpu0 = bench::CpuSeconds(server), received0 = receivedFrom(port);
    const std::int64_t d0 = br.Delivered();
    const auto t0 = Clock::now();
    std::promise<void> done;
    asio::co_spawn(upCtx, up.Push(0, t0 + std::chrono::seconds(seconds)),
                   [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    drain(br);
    // Less the quiet half second that ended the drain.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count() - 0.5;
    const double delivered = static_cast<double>(br.Delivered() - d0);
    const double cpu = bench::CpuSeconds(server) - cpu0;
    const double received = receivedFrom(port) - received0;
    fmt::print(
        "throughput: deflate={} delivered_lines_per_s={:.0f} server_cpu_s_per_million={:.2f} "
        "wire_bytes_per_line={:.1f} peak_rss_kib={} rss_after_kib={} load={}\n",
        deflate, delivered / elapsed, cpu / (delivered / 1e6), received / delivered,
        bench::StatusKiB(server, "VmHWM"), bench::StatusKiB(server, "VmRSS"), bench::LoadAverage());
  }

  // Latency at a fixed delivered rate (each upstream line reaches sockets*3/24 browsers).
  {
    const double fanOut = static_cast<double>(sockets * kChannelsPerSocket) / kChannels;
    br.Sample(true);
    std::promise<void> done;
    asio::co_spawn(upCtx, up.Push(paced / fanOut, Clock::now() + std::chrono::seconds(seconds)),
                   [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    drain(br);
    br.Sample(false);
    auto l = br.Latencies();
    fmt::print(
        "latency: delivered_lines_per_s={:.0f} samples={} p50_ms={:.3f} p99_ms={:.3f} "
        "max_ms={:.3f}\n",
        paced, l.size(), bench::Percentile(l, 0.5), bench::Percentile(l, 0.99),
        bench::Percentile(l, 1.0));
  }

  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  br.Stop();
  up.Stop();
  brCtx.stop();
  upCtx.stop();
  brThread.join();
  upThread.join();
  std::filesystem::remove_all(dir);
  return 0;
}
