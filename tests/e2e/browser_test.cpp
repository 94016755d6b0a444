// The bundled front end in a real browser: the built binary serves web/dist and relays a fake
// Twitch chat; headless Chromium opens the pages and the test reads what they show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>

#include "support/fake_recent_messages.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/headless_browser.hpp"
#include "support/loop.hpp"
#include "support/page_wait.hpp"
#include "support/process.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// History of #abc is older than every live line the tests send.
constexpr std::int64_t kHistoryMs = 1699999000000;
constexpr std::int64_t kLiveMs = 1700000000000;

// A page expression: what the line with message ID `id` shows, or null while there is none.
std::string line(const std::string& id) {
  return R"((() => {
    const line = document.querySelector('.line[data-id=")" +
         id + R"("]');
    if (!line) return null;
    const part = (c) => line.querySelector('.' + c)?.textContent ?? '';
    const name = line.querySelector('.name');
    return {name: part('name'), text: part('text'), pane: line.closest('.pane')?.dataset.channel ?? '',
            color: name ? getComputedStyle(name).color : '',
            markup: line.querySelectorAll('.text *').length,
            replay: line.classList.contains('replay'), deleted: line.classList.contains('deleted'),
            order: [...document.querySelectorAll('.line')].map((l) => l.dataset.id).join(',')};
  })())";
}

const std::string kConnected = "document.documentElement.dataset.chatState === 'connected'";

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
    dir_ = fs::temp_directory_path() /
           ("murlow-browser-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The built server on a free port with both chat settings pointing at the fakes, and the
  // browser; false when either did not come up.
  bool start(const FakeTwitchChat& twitch, FakeRecentMessages& recent,
             std::map<std::string, std::string> extra = {}) {
    recent.SetHistory("abc",
                      {twitch::Privmsg("abc", "old_timer", "from history", "h1", kHistoryMs)});
    std::map<std::string, std::string> env = {
        {"MURLOW_ADDR", "127.0.0.1:0"},
        {"MURLOW_ENV_FILE", (dir_ / "no.env").string()},
        {"MURLOW_ASSETS", MURLOW_SOURCE_DIR "/web/dist"},
        {"MURLOW_TWITCH_IRC_URL", twitch.Url()},
        {"MURLOW_RECENT_MESSAGES_URL", recent.Url()},
    };
    for (auto& [k, v] : extra) env[k] = v;
    server_ = std::make_unique<Process>(MURLOW_BINARY, dir_.string(), env);
    auto listening = server_->WaitForLine("migration preview listening", 20s);
    if (!listening) return false;
    address_ = LogAttr(*listening, "address");
    browser_ = HeadlessBrowser::Start(30s);
    return browser_ != nullptr;
  }

  // A new tab with the server's `target` loaded.
  Task<core::Result<BrowserPage>> open(const core::Scope& scope, std::string target) {
    auto page = co_await BrowserPage::Open(scope, browser_->DevToolsURL());
    if (!page) co_return page.error();
    auto loaded = co_await page->Navigate("http://" + address_ + target);
    if (!loaded) co_return loaded.error();
    co_return std::move(*page);
  }

  fs::path dir_;
  std::unique_ptr<Process> server_;
  std::string address_;
  std::unique_ptr<HeadlessBrowser> browser_;
};

// Reads the whole road of one view: history, a live line, its deletion, and a change of
// channels through the field.
TEST_F(BrowserTest, ChatPageShowsHistoryLiveLinesAndModeration) {
  RunLoop([this](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(120s);
    FakeTwitchChat twitch(ex);
    FakeRecentMessages recent(ex);
    CO_ASSERT(start(twitch, recent));
    auto page = co_await open(scope, "/index.html?channels=abc");
    CO_ASSERT_OK(page);

    // History is marked as such; the view then says it is connected.
    auto history = co_await page->Evaluate(WhenTrue(kConnected + " && " + line("h1")));
    CO_ASSERT_OK(history);
    EXPECT_EQ(history->at("name"), "old_timer");
    EXPECT_EQ(history->at("text"), "from history");
    EXPECT_EQ(history->at("replay"), true);

    auto session = co_await twitch.Next(scope);
    CO_ASSERT(session);
    // Pure blue, the speaker's own colour, would not read on the dark page.
    std::string blue = twitch::Privmsg("abc", "viewer", "<b>hi</b> & bye", "l1", kLiveMs);
    std::string tags = "color=#FF4500;display-name=viewer";
    CO_ASSERT(blue.find(tags) != std::string::npos);
    blue.replace(blue.find(tags), tags.size(), "color=#0000FF;display-name=Viewer");
    std::vector<std::string> lines{blue};
    auto said = co_await session->SendLines(lines);
    CO_ASSERT_OK(said);
    auto live = co_await page->Evaluate(WhenTrue(line("l1")));
    CO_ASSERT_OK(live);
    EXPECT_EQ(live->at("name"), "Viewer");
    EXPECT_EQ(live->at("text"), "<b>hi</b> & bye");
    EXPECT_EQ(live->at("markup"), 0);
    EXPECT_EQ(live->at("replay"), false);
    EXPECT_EQ(live->at("order"), "h1,l1");
    EXPECT_NE(live->at("color"), "rgb(0, 0, 255)");

    lines = {twitch::Clearmsg("abc", "viewer", "l1")};
    auto cleared = co_await session->SendLines(lines);
    CO_ASSERT_OK(cleared);
    auto deleted = co_await page->Evaluate(WhenTrue(line("l1") + "?.deleted && " + line("l1")));
    CO_ASSERT_OK(deleted);
    EXPECT_EQ(deleted->at("text"), "message deleted");

    // A bad list is refused in the page; a good one replaces the view and the address.
    auto refused = co_await page->Evaluate(
        "(() => { const f = document.getElementById('channels'); f.value = 'abc, no way';"
        "  document.getElementById('channel-form').requestSubmit();"
        "  return [document.getElementById('problem').textContent, location.search]; })()");
    CO_ASSERT_OK(refused);
    EXPECT_EQ(*refused, json::value(json::array{"invalid channel name", "?channels=abc"}));

    auto switched = co_await page->Evaluate(
        "(() => { const f = document.getElementById('channels'); f.value = 'DEF, abc';"
        "  document.getElementById('channel-form').requestSubmit();"
        "  return location.search; })()");
    CO_ASSERT_OK(switched);
    EXPECT_EQ(*switched, "?channels=def,abc");
    auto reconnected = co_await page->Evaluate(WhenTrue(kConnected + " && " + line("h1")));
    CO_ASSERT_OK(reconnected);
    auto next = co_await twitch.Next(scope);
    CO_ASSERT(next);
    auto joined = co_await next->WaitFor(scope, "JOIN ");
    CO_ASSERT(joined);
    EXPECT_EQ(*joined, "JOIN #def");
    lines = {twitch::Privmsg("def", "someone", "over here", "d1", kLiveMs)};
    auto other = co_await next->SendLines(lines);
    CO_ASSERT_OK(other);
    auto labelled = co_await page->Evaluate(WhenTrue(line("d1")));
    CO_ASSERT_OK(labelled);
    EXPECT_EQ(labelled->at("pane"), "def");
    EXPECT_EQ(labelled->at("text"), "over here");

    for (const auto& problem : page->Problems()) ADD_FAILURE() << problem;
    scope.Cancel();
    co_await twitch.Close();
    co_await recent.Close();
  });
}

// The overlay shows the same chat without controls over a transparent page and drops what
// moderators remove; with the server's one join taken, a second view shows the server's refusal.
TEST_F(BrowserTest, OverlayFollowsChatAndFullServerRefusesAnotherView) {
  RunLoop([this](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(120s);
    FakeTwitchChat twitch(ex);
    FakeRecentMessages recent(ex);
    CO_ASSERT(start(twitch, recent, {{"MURLOW_CHAT_SUBSCRIPTIONS", "1"}}));
    auto overlay = co_await open(scope, "/?overlay=1&channel=abc");
    CO_ASSERT_OK(overlay);
    auto ready = co_await overlay->Evaluate(WhenTrue(kConnected + " && " + line("h1")));
    CO_ASSERT_OK(ready);
    auto session = co_await twitch.Next(scope);
    CO_ASSERT(session);
    std::vector<std::string> lines{twitch::Privmsg("abc", "viewer", "on stream", "l1", kLiveMs)};
    auto said = co_await session->SendLines(lines);
    CO_ASSERT_OK(said);
    auto shown = co_await overlay->Evaluate(WhenTrue(
        line("l1") + " && [getComputedStyle(document.body).backgroundColor, location.pathname," +
        " document.querySelectorAll('form, input').length, " + line("l1") + ".text]"));
    CO_ASSERT_OK(shown);
    EXPECT_EQ(*shown,
              json::value(json::array{"rgba(0, 0, 0, 0)", "/overlay.html", 0, "on stream"}));

    // A timeout of the speaker, sent after the line.
    lines = {twitch::Clearchat("abc", "viewer")};
    auto timeout = co_await session->SendLines(lines);
    CO_ASSERT_OK(timeout);
    auto gone = co_await overlay->Evaluate(
        WhenTrue("!document.querySelector('.line[data-id=\"l1\"]') && document.body.innerText"));
    CO_ASSERT_OK(gone);
    EXPECT_EQ(gone->as_string().find("timed out"), json::string::npos) << *gone;

    auto second = co_await open(scope, "/index.html?channels=def");
    CO_ASSERT_OK(second);
    auto refusal = co_await second->Evaluate(
        WhenTrue("document.documentElement.dataset.chatState === 'refused' &&"
                 " document.getElementById('status').textContent"));
    CO_ASSERT_OK(refusal);
    EXPECT_EQ(*refusal, "Refused: Chat capacity reached; close another view and retry");

    for (const auto& problem : overlay->Problems()) ADD_FAILURE() << problem;
    scope.Cancel();
    co_await twitch.Close();
    co_await recent.Close();
  });
}

// The page arrives compressed and its chat socket is deflated: what the browser reports of the
// transfers, and chat read through that socket.
TEST_F(BrowserTest, PageAndChatArriveCompressed) {
  RunLoop([this](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(120s);
    FakeTwitchChat twitch(ex);
    FakeRecentMessages recent(ex);
    CO_ASSERT(start(twitch, recent));
    auto page = co_await open(scope, "/index.html?channels=abc");
    CO_ASSERT_OK(page);
    auto ready = co_await page->Evaluate(WhenTrue(kConnected + " && " + line("h1")));
    CO_ASSERT_OK(ready);

    // Every text file of the page came over smaller than it is.
    auto sizes = co_await page->Evaluate(R"((() => {
      const all = [...performance.getEntriesByType('navigation'),
                   ...performance.getEntriesByType('resource')];
      return all.filter((e) => /[.](html|js|css)$/.test(new URL(e.name).pathname))
                .map((e) => ({name: new URL(e.name).pathname, smaller: e.encodedBodySize > 0 &&
                              e.encodedBodySize < e.decodedBodySize}));
    })())");
    CO_ASSERT_OK(sizes);
    CO_ASSERT(sizes->is_array() && sizes->as_array().size() >= 3);
    for (const auto& entry : sizes->as_array()) {
      EXPECT_EQ(entry.at("smaller"), true) << json::serialize(entry);
    }

    // The view's own socket reads live chat; a socket opened the same way says it is deflated.
    auto session = co_await twitch.Next(scope);
    CO_ASSERT(session);
    std::vector<std::string> lines{
        twitch::Privmsg("abc", "viewer", "squeezed through", "z1", kLiveMs)};
    auto said = co_await session->SendLines(lines);
    CO_ASSERT_OK(said);
    auto live = co_await page->Evaluate(WhenTrue(line("z1")));
    CO_ASSERT_OK(live);
    EXPECT_EQ(live->at("text"), "squeezed through");
    auto socket = co_await page->Evaluate(R"(new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/api/chat?channels=abc&history=0`);
      ws.onmessage = (e) => { resolve({extensions: ws.extensions, first: JSON.parse(e.data)}); ws.close(); };
      ws.onerror = () => resolve(null);
    }))");
    CO_ASSERT_OK(socket);
    CO_ASSERT(socket->is_object());
    EXPECT_NE(std::string(socket->at("extensions").as_string()).find("permessage-deflate"),
              std::string::npos);
    EXPECT_EQ(socket->at("first").at("state"), "connecting");

    for (const auto& problem : page->Problems()) ADD_FAILURE() << problem;
    scope.Cancel();
    co_await twitch.Close();
    co_await recent.Close();
  });
}

}  // namespace
}  // namespace murlow::testing
