// Personal chat through the built binary: a signed-in browser opens its personal socket, the
// fake Twitch chat sees the user's own login, and "/me waves" from the send route comes back
// confirmed by Twitch's answer on that connection.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <future>
#include <thread>

#include "net/websocket_client.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {
namespace {

using namespace std::chrono_literals;

// The fake Twitch chat and one browser's personal socket, on a loop thread of their own, so
// the test thread can make blocking requests meanwhile.
class PersonalSocket {
 public:
  PersonalSocket() : root_(ctx_.get_executor()), chat_(ctx_.get_executor()), url_(chat_.Url()) {}
  ~PersonalSocket() {
    std::promise<void> closed;
    asio::co_spawn(
        ctx_,
        [&]() -> Task<void> {
          root_.Cancel();
          co_await chat_.Close();
          closed.set_value();
        },
        asio::detached);
    closed.get_future().wait_for(10s);
    ctx_.stop();
    if (loop_.joinable()) loop_.join();
  }

  const std::string& ChatURL() const { return url_; }

  // Opens the socket for `channel` and waits until Twitch confirmed the user's state there.
  bool Open(const Browser& b, const std::string& channel) {
    std::promise<bool> joined;
    asio::co_spawn(ctx_, hold(b, channel, joined), asio::detached);
    loop_ = std::thread([this] { ctx_.run(); });
    auto ready = joined.get_future();
    return ready.wait_for(30s) == std::future_status::ready && ready.get();
  }

  // The lines the personal connection sent to Twitch.
  std::vector<std::string> Sent() {
    std::promise<std::vector<std::string>> lines;
    asio::post(ctx_, [&] {
      lines.set_value(upstream_ ? upstream_->Received() : std::vector<std::string>{});
    });
    return lines.get_future().get();
  }

 private:
  Task<void> hold(Browser b, std::string channel, std::promise<bool>& joined) {
    core::Scope scope = root_.WithTimeout(60s);
    net::WebSocketDialOptions options;
    options.headers.Set("Origin", b.origin);
    options.headers.Set("Cookie", b.session);
    auto ws = co_await net::Dial(scope, "ws://" + b.address + "/api/auth/chat?channels=" + channel,
                                 options);
    if (!ws) {
      joined.set_value(false);
      co_return;
    }
    upstream_ = co_await chat_.Next(scope);
    for (;;) {
      auto text = co_await ws->Read();
      if (!text) {
        joined.set_value(false);
        co_return;
      }
      auto event = boost::json::parse(*text).as_object();
      const auto* m = event.if_contains("message");
      if (m == nullptr || !m->is_object()) continue;
      const auto& line = m->as_object();
      if (line.at("command") == "USERSTATE" && line.at("channel").as_string() == channel) break;
    }
    joined.set_value(true);
    co_await scope.Wait();
    ws->CloseNow();
  }

  asio::io_context ctx_;
  core::Scope root_;
  FakeTwitchChat chat_;
  std::string url_;
  std::shared_ptr<FakeTwitchChat::Session> upstream_;
  std::thread loop_;
};

TEST(PersonalChatProcess, MeWavesIsConfirmedOverThePersonalConnection) {
  TempDir dir{"murlow-personal"};
  TwitchOnThread twitch;
  PersonalSocket personal;
  std::string address;
  auto process = StartServer(MURLOW_BINARY, dir, twitch, address,
                             {{"MURLOW_TWITCH_IRC_URL", personal.ChatURL()}});
  ASSERT_TRUE(process);
  auto browser = SignIn(twitch, {.id = "2002", .login = "streamer"}, address);
  ASSERT_TRUE(browser);

  ASSERT_TRUE(personal.Open(*browser, "streamer"));
  const boost::json::object body{
      {"channel", "streamer"}, {"message", "/me waves"}, {"requestID", "e2e-request-1000001"}};
  auto me = Send(address, "POST", "/api/chat/send",
                 browser->Headers(true) + "Content-Type: application/json\r\n",
                 boost::json::serialize(body));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << me->body;
  auto answer = boost::json::parse(me->body).as_object();
  EXPECT_EQ(answer.at("action"), true);
  EXPECT_EQ(answer.at("sent"), true);
  EXPECT_EQ(answer.at("messageID"), "7f3c1a2e-0000-4000-8000-000000000001");

  const std::vector<std::string> sent = personal.Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_TRUE(sent[1].starts_with("PASS oauth:"));
  EXPECT_EQ(sent[2], "NICK streamer");
  EXPECT_NE(std::find(sent.begin(), sent.end(), "PRIVMSG #streamer :/me waves"), sent.end());
}

}  // namespace
}  // namespace murlow::testing
