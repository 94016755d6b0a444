// The broadcaster tools through the built binary: a broadcaster reviews the channel, changes
// the title with the reviewed revision (one write, confirmed by reading it back), starts a
// poll and ends it, and reads the moderation context of a banned chatter; another account that
// moderates the channel sees its role. Then the same title change through the bundled panel in
// headless Chromium.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <thread>

#include "support/fake_helix_broadcast.hpp"
#include "support/headless_browser.hpp"
#include "support/loop.hpp"
#include "support/page_wait.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Scopes granted to the signed-in streamer; they cover the title change, polls, ban reads, shield
// mode and moderated channels used below.
const std::vector<std::string> kBroadcasterScopes = {"user:write:chat",
                                                     "channel:manage:broadcast",
                                                     "clips:edit",
                                                     "channel:manage:polls",
                                                     "moderator:manage:banned_users",
                                                     "moderator:manage:shield_mode",
                                                     "user:read:moderated_channels"};

// Runs the built server as a separate process against a fake Twitch API on its own thread. Every
// access to the fake goes through twitch_.With.
class Broadcaster : public ::testing::Test {
 protected:
  // extra is handed to StartServer with the temp dir and fake. address_ is used by every request
  // helper afterwards, so start must run first.
  void start(std::map<std::string, std::string> extra = {}) {
    process_ = StartServer(MURLOW_BINARY, dir_, twitch_, address_, extra);
    ASSERT_TRUE(process_);
    // Seeding runs on the fake's thread. fake_ wraps api, so it is created here and also destroyed
    // inside With in TearDown.
    twitch_.With([this](FakeTwitchApi& api) {
      api.AddUser({.id = "3003", .login = "target"});
      api.AddUser({.id = "2002", .login = "streamer", .broadcasterType = "affiliate"});
      fake_ = std::make_unique<FakeHelixBroadcast>(api);
      fake_->AddGame("509658", "Just Chatting");
      fake_->SetChannel({.id = "2002",
                         .login = "streamer",
                         .title = "Old title",
                         .gameID = "509658",
                         .live = true});
      // An entry for 3003 marks the target as banned, which the moderation-context read reports
      // below.
      fake_->bans["3003"] = "";
      fake_->moderated = {"2002"};
    });
  }
  // The process stops first, so no more calls reach the fake; then fake_ is destroyed on the
  // fake's own thread.
  void TearDown() override {
    process_.reset();
    twitch_.With([this](FakeTwitchApi&) { fake_.reset(); });
  }

  // Matches the seeded user 2002 and adds the broadcaster scopes; used both for SignIn and as the
  // browser authorizer.
  static TwitchUser streamer() {
    return {.id = "2002",
            .login = "streamer",
            .scopes = kBroadcasterScopes,
            .broadcasterType = "affiliate"};
  }

  std::optional<ProbeAnswer> post(const Browser& b, const std::string& path,
                                  const json::object& body) {
    return Send(address_, "POST", path, b.Headers(true) + "Content-Type: application/json\r\n",
                json::serialize(body));
  }
  std::optional<ProbeAnswer> get(const Browser& b, const std::string& target) {
    return Send(address_, "GET", target, b.Headers(false));
  }
  // Counts the Helix calls the fake recorded for one path and method, read on the fake's thread;
  // tests use it to prove exactly one write reached Twitch.
  std::size_t calls(const std::string& path, const std::string& method) {
    std::size_t n = 0;
    twitch_.With([&](FakeTwitchApi& api) { n = api.HelixCalls(path, method).size(); });
    return n;
  }

  TempDir dir_{"murlow-broadcaster"};
  TwitchOnThread twitch_;
  std::string address_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<FakeHelixBroadcast> fake_;
};

TEST_F(Broadcaster, ReviewedTitleChangePollAndModerationContext) {
  start();
  auto signedIn = SignIn(twitch_, streamer(), address_);
  ASSERT_TRUE(signedIn);
  const Browser& b = *signedIn;

  // The review returns the role, stream state, broadcaster ID and revision; the title change must
  // carry the last two back.
  auto context = get(b, "/api/auth/broadcaster-context?channel=streamer");
  ASSERT_TRUE(context);
  ASSERT_EQ(context->status, 200) << context->body;
  auto reviewed = json::parse(context->body).as_object();
  EXPECT_EQ(reviewed.at("role"), "broadcaster");
  EXPECT_EQ(reviewed.at("stream"), "live");

  // The title change goes through chat send as a /settitle command. The reviewed ID and revision
  // make the server act only on the state that was reviewed.
  json::object title{{"channel", "streamer"},
                     {"message", "/settitle Speedrun tonight"},
                     {"requestID", "e2e-title-0000001"},
                     {"expectedBroadcasterID", reviewed.at("broadcasterID")},
                     {"expectedBroadcastRevision", reviewed.at("revision")}};
  auto changed = post(b, "/api/chat/send", title);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200) << changed->body;
  // A single PATCH, and a detail saying a readback matched, shows the write was sent once and then
  // confirmed by a read.
  EXPECT_EQ(json::parse(changed->body).at("detail"),
            "Provider confirmed channel metadata; readback matched reviewed change");
  EXPECT_EQ(calls("/channels", "PATCH"), 1u);
  auto after = get(b, "/api/auth/broadcaster-context?channel=streamer");
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(after->body).at("title"), "Speedrun tonight");

  std::this_thread::sleep_for(1s);  // actions are a second apart
  // Creates a 60-second poll with two choices for broadcaster 2002, under its own request ID.
  json::object poll{{"account", "2002"},
                    {"channel", "streamer"},
                    {"broadcasterID", "2002"},
                    {"requestID", "e2e-poll-00000001"},
                    {"action", "CREATE"},
                    {"title", "Which route?"},
                    {"choices", json::array{"Left", "Right"}},
                    {"duration", 60},
                    {"pointsEnabled", false},
                    {"points", 0}};
  auto created = post(b, "/api/auth/polls", poll);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  // The poll ID from the create response is what the end request names.
  const std::string id(json::parse(created->body).at("poll").at("id").as_string());
  std::this_thread::sleep_for(1s);
  json::object end{{"account", "2002"},       {"channel", "streamer"},
                   {"broadcasterID", "2002"}, {"requestID", "e2e-poll-00000002"},
                   {"action", "TERMINATED"},  {"id", id}};
  auto ended = post(b, "/api/auth/polls", end);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200) << ended->body;
  EXPECT_EQ(json::parse(ended->body).at("poll").at("status"), "TERMINATED");
  // One create and one end each reach the fake exactly once.
  EXPECT_EQ(calls("/polls", "POST"), 1u);
  EXPECT_EQ(calls("/polls", "PATCH"), 1u);

  auto banned = get(b, "/api/auth/moderation-context?channel=streamer&user=target");
  ASSERT_TRUE(banned);
  ASSERT_EQ(banned->status, 200) << banned->body;
  // The read reflects the ban seeded in start().
  EXPECT_EQ(json::parse(banned->body).at("targetState"), "Banned at this read");

  // Another account that moderates the channel: its role, and no ban read of its own.
  auto mod = SignIn(
      twitch_,
      {.id = "1001",
       .login = "helper",
       .scopes = {"user:write:chat", "user:read:moderated_channels", "moderator:read:shield_mode"}},
      address_);
  ASSERT_TRUE(mod);
  auto seen = get(*mod, "/api/auth/moderation-context?channel=streamer&user=target");
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->status, 200) << seen->body;
  auto view = json::parse(seen->body);
  // The second account is reported as moderator, and its shield-mode scope gives a shield state.
  EXPECT_EQ(view.at("role"), "moderator");
  EXPECT_EQ(view.at("shieldState"), "Inactive at this read");
  // The single ban read is the streamer's earlier one.
  EXPECT_EQ(calls("/moderation/banned", "GET"), 1u);
}

TEST_F(Broadcaster, PanelChangesTheTitleInTheBrowser) {
  // Skips instead of failing when no headless browser binary is present.
  if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  // MURLOW_ASSETS serves the built web client from the source tree; the IRC and recent-message
  // URLs point at a local address.
  start({{"MURLOW_ASSETS", MURLOW_SOURCE_DIR "/web/dist"},
         {"MURLOW_TWITCH_IRC_URL", "ws://127.0.0.1:9/"},
         {"MURLOW_RECENT_MESSAGES_URL", "http://127.0.0.1:9/"}});
  // The fake's authorizer decides who the browser login signs in as, here the streamer.
  twitch_.With([](FakeTwitchApi& api) { api.SetAuthorizer(streamer()); });
  RunLoop([this](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // The whole browser flow runs under a 120-second timeout, and the browser itself gets 30
    // seconds to start.
    core::Scope scope = root.WithTimeout(120s);
    auto browser = HeadlessBrowser::Start(30s);
    CO_ASSERT(browser != nullptr);
    auto page = co_await BrowserPage::Open(scope, browser->DevToolsURL());
    CO_ASSERT_OK(page);
    auto back = co_await page->Navigate("http://" + address_ + "/api/auth/login");
    CO_ASSERT_OK(back);
    const std::string ready = "document.documentElement.dataset.ready === 'true'";
    // Waits until the page is ready, the signed-in section is visible and the broadcast button
    // exists.
    auto signedIn = co_await page->Evaluate(
        WhenTrue(ready + " && !document.getElementById('signed-in').hidden && "
                         "document.getElementById('open-broadcast')"));
    CO_ASSERT_OK(signedIn);
    // Opens the panel, requests a review, then waits until the actions are enabled and returns the
    // review text.
    auto reviewed = co_await page->Evaluate(
        "document.getElementById('open-broadcast').click();"
        "document.getElementById('broadcast-review-button').click();" +
        WhenTrue("!document.getElementById('broadcast-actions').disabled && "
                 "document.getElementById('broadcast-review').textContent"));
    CO_ASSERT_OK(reviewed);
    EXPECT_NE(reviewed->as_string().find("Title: Old title"), std::string::npos);
    // Fills in the title and submits it, then waits for a done outcome and a review that already
    // shows the new title, so the readback has happened.
    auto outcome = co_await page->Evaluate(
        "document.getElementById('broadcast-title').value = 'From the panel';"
        "document.getElementById('broadcast-set-title').click();" +
        WhenTrue("document.getElementById('broadcast-outcome').dataset.state === 'done' && "
                 "document.getElementById('broadcast-review').textContent.includes("
                 "'From the panel') && document.getElementById('broadcast-outcome').textContent"));
    CO_ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, "Provider confirmed channel metadata; readback matched reviewed change");
    scope.Cancel();
  });
  // The panel's change reached Twitch as exactly one PATCH.
  EXPECT_EQ(calls("/channels", "PATCH"), 1u);
}

}  // namespace
}  // namespace murlow::testing
