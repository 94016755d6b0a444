// Memory of idle personal chat sockets: the built binary signed in for several users against
// the tests' fake Twitch, each browser socket logged in and joined upstream, then left idle. The
// driver prints the server's resident set before and after and what each added socket cost.
// The service admits at most 32 personal sockets at once, so that is the most measured. Goal:
// under 64 KiB per idle socket.
//
//   load_personal_memory <murlow binary> [sockets]     (32 when not given)
#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "net/websocket_client.hpp"
#include "process_stats.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/signed_in.hpp"

namespace {

using namespace murlow;
using namespace std::chrono_literals;

// The fake chat and the browsers' sockets on a loop thread of their own.
class Browsers {
 public:
  Browsers() : root_(ctx_.get_executor()), chat_(ctx_.get_executor()), url_(chat_.Url()) {
    guard_.emplace(ctx_.get_executor());
    loop_ = std::thread([this] { ctx_.run(); });
  }
  ~Browsers() {
    std::promise<void> closed;
    asio::post(ctx_, [&] {
      root_.Cancel();
      asio::co_spawn(
          ctx_,
          [&]() -> Task<void> {
            co_await chat_.Close();
            closed.set_value();
          },
          asio::detached);
    });
    closed.get_future().wait_for(10s);
    guard_.reset();
    ctx_.stop();
    loop_.join();
  }

  const std::string& ChatURL() const { return url_; }

  // One socket of `b` for `channel`, held open; true once it reported "connected".
  bool Open(const murlow::testing::Browser& b, const std::string& channel) {
    std::promise<bool> connected;
    asio::post(ctx_, [&] { asio::co_spawn(ctx_, hold(b, channel, connected), asio::detached); });
    auto ready = connected.get_future();
    return ready.wait_for(30s) == std::future_status::ready && ready.get();
  }

 private:
  Task<void> hold(murlow::testing::Browser b, std::string channel, std::promise<bool>& connected) {
    net::WebSocketDialOptions options;
    options.headers.Set("Origin", b.origin);
    options.headers.Set("Cookie", b.session);
    auto ws = co_await net::Dial(root_, "ws://" + b.address + "/api/auth/chat?channels=" + channel,
                                 options);
    if (!ws) {
      connected.set_value(false);
      co_return;
    }
    for (;;) {
      auto text = co_await ws->Read();
      if (!text) {
        connected.set_value(false);
        co_return;
      }
      if (text->find("\"connected\"") != std::string::npos) break;
    }
    connected.set_value(true);
    co_await root_.Wait();
    ws->CloseNow();
  }

  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  core::Scope root_;
  murlow::testing::FakeTwitchChat chat_;
  std::string url_;
  std::thread loop_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: load_personal_memory <murlow binary> [sockets]\n");
    return 2;
  }
  const int sockets = argc > 2 ? std::atoi(argv[2]) : 32;
  murlow::testing::TempDir dir{"murlow-personal-memory"};
  murlow::testing::TwitchOnThread twitch;
  Browsers browsers;
  std::string address;
  auto process = murlow::testing::StartServer(
      argv[1], dir, twitch, address,
      {{"MURLOW_TWITCH_IRC_URL", browsers.ChatURL()}, {"MURLOW_CHAT_SUBSCRIPTIONS", "96"}});
  if (!process) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::vector<murlow::testing::Browser> users;
  for (int i = 0; i < (sockets + 1) / 2; ++i) {
    auto b = murlow::testing::SignIn(
        twitch, {.id = std::to_string(5000 + i), .login = fmt::format("user{}", i)}, address);
    if (!b) {
      std::fprintf(stderr, "sign-in %d failed\n", i);
      return 1;
    }
    users.push_back(*b);
  }
  // One socket first, so the first socket's one-time costs are not counted per socket.
  if (!browsers.Open(users[0], "channel0")) return 1;
  std::this_thread::sleep_for(1s);
  const long before = bench::StatusKiB(process->Pid(), "VmRSS");
  for (int i = 1; i < sockets; ++i) {
    if (!browsers.Open(users[i / 2], fmt::format("channel{}", i))) {
      std::fprintf(stderr, "socket %d was not connected\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(2s);
  const long after = bench::StatusKiB(process->Pid(), "VmRSS");
  const int added = sockets - 1;
  std::printf("sockets %d  rss before %ld KiB  after %ld KiB  per added idle socket %.1f KiB\n",
              sockets, before, after,
              added > 0 ? static_cast<double>(after - before) / added : 0.0);
  return 0;
}
