// Chat sends through the built binary: a signed-in browser sends a message, a reply and a
// moderation command, retries a request, and loses an answer; the fake Helix sees exactly the
// posts the user meant.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChatSend : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = StartServer(MURLOW_BINARY, dir_, twitch_, address_);
    ASSERT_TRUE(process_);
    twitch_.With([](FakeTwitchApi& api) {
      api.AddUser({.id = "2002", .login = "streamer"});
      api.AddUser({.id = "3003", .login = "spammer"});
    });
    auto signedIn = SignIn(twitch_, {.id = "2002", .login = "streamer"}, address_);
    ASSERT_TRUE(signedIn);
    browser_ = *signedIn;
  }

  static std::string body(const std::string& message, int request, const std::string& reply = "") {
    boost::json::object o{{"channel", "streamer"},
                          {"message", message},
                          {"requestID", "e2e-request-" + std::to_string(1000000 + request)}};
    if (!reply.empty()) o["replyID"] = reply;
    return boost::json::serialize(o);
  }

  std::string headers() const {
    return browser_.Headers(true) + "Content-Type: application/json\r\n";
  }

  std::optional<ProbeAnswer> send(const std::string& b) const {
    return Send(address_, "POST", "/api/chat/send", headers(), b);
  }

  // The Helix requests of `method` to `path` so far.
  std::vector<ScriptRequest> calls(const std::string& path, const std::string& method) {
    std::vector<ScriptRequest> out;
    twitch_.With([&](FakeTwitchApi& api) { out = api.HelixCalls(path, method); });
    return out;
  }

  TempDir dir_{"murlow-send"};
  TwitchOnThread twitch_;
  std::string address_;
  std::unique_ptr<Process> process_;
  Browser browser_;
};

TEST_F(ChatSend, MessagesRepliesCommandsAndRetriesReachTwitchOnce) {
  auto plain = send(body("hello chat", 1));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200) << plain->body;
  EXPECT_EQ(plain->header.Get("Cache-Control"), "no-store");
  const std::string messageID(boost::json::parse(plain->body).at("messageID").as_string().c_str());

  // Sends are spaced a second apart.
  std::this_thread::sleep_for(1s);
  auto reply = send(body("welcome", 2, messageID));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;

  std::this_thread::sleep_for(1s);
  auto timeout = send(body("/timeout Spammer 60 links in chat", 3));
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->status, 200) << timeout->body;
  EXPECT_EQ(timeout->body, "{\"command\":true,\"sent\":true}\n");

  // The browser did not see the answer and sends the first request again.
  auto retried = send(body("hello chat", 1));
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, plain->status);
  EXPECT_EQ(retried->body, plain->body);

  auto posts = calls("/chat/messages", "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(
      boost::json::parse(posts[0].body),
      boost::json::parse(R"({"broadcaster_id":"2002","sender_id":"2002","message":"hello chat"})"));
  EXPECT_EQ(boost::json::parse(posts[1].body).at("reply_parent_message_id"), messageID.c_str());
  auto bans = calls("/moderation/bans", "POST");
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].query, "broadcaster_id=2002&moderator_id=2002");
  EXPECT_EQ(
      boost::json::parse(bans[0].body),
      boost::json::parse(R"({"data":{"user_id":"3003","duration":60,"reason":"links in chat"}})"));

  // A forged send from another site sends nothing.
  auto forged = Send(address_, "POST", "/api/chat/send",
                     "Cookie: " + browser_.session +
                         "\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n",
                     body("forged", 4));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(calls("/chat/messages", "POST").size(), 2u);
}

// The browser's connection drops while Twitch is answering the post: the retry with the same
// request ID waits for the first attempt and gets its outcome; Twitch saw one post.
TEST_F(ChatSend, ARetryAfterALostAnswerGetsTheFirstOutcome) {
  twitch_.With([](FakeTwitchApi& api) {
    api.ScriptHelix("/chat/messages",
                    Reply{.status = 200,
                          .body = R"({"data":[{"message_id":"m-1","is_sent":true}]})",
                          .delay = 1s});
  });
  const std::string first = body("are you there", 1);
  const int fd = Connect(address_);
  ASSERT_GE(fd, 0);
  const std::string request = "POST /api/chat/send HTTP/1.1\r\nHost: " + address_ +
                              "\r\nContent-Length: " + std::to_string(first.size()) + "\r\n" +
                              headers() + "\r\n" + first;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  for (int i = 0; i < 200 && calls("/chat/messages", "POST").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);

  auto retried = send(first);
  ASSERT_TRUE(retried);
  auto json = boost::json::parse(retried->body).as_object();
  // Whichever way the first attempt ended, the retry reports it and sends nothing new.
  if (retried->status == 200) {
    EXPECT_EQ(json.at("messageID"), "m-1");
  } else {
    EXPECT_EQ(retried->status, 502) << retried->body;
    EXPECT_EQ(json.at("uncertain"), true);
  }
  EXPECT_EQ(calls("/chat/messages", "POST").size(), 1u);
  auto again = send(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, retried->body);
  EXPECT_EQ(calls("/chat/messages", "POST").size(), 1u);
}

}  // namespace
}  // namespace murlow::testing
