// The bundled front end in a real browser: the built binary serves web/dist and relays a fake
// Twitch chat; headless Chromium opens the pages and the test reads what they show.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "support/client_harness.hpp"
#include "support/fake_recent_messages.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/loop.hpp"
#include "support/page_wait.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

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

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  }

  ClientHarness harness_{MURLOW_BINARY, MURLOW_SOURCE_DIR "/web/dist"};
};

// Reads the whole road of one view: history, a live line, its deletion, and a change of
// channels through the field.
TEST_F(BrowserTest, ChatPageShowsHistoryLiveLinesAndModeration) {
  harness_.InChat(
      nullptr, [this](const core::Scope& scope, FakeTwitchChat& twitch, NoFake&) -> Task<void> {
        auto page = co_await harness_.Open(scope, "/index.html?channels=abc");
        CO_ASSERT_OK(page);

        // History is marked as such; the view then says it is connected.
        auto history = co_await page->Evaluate(WhenTrue(kChatConnected + " && " + line("h1")));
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
        auto reconnected = co_await page->Evaluate(WhenTrue(kChatConnected + " && " + line("h1")));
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
      });
}

// What the pane of #abc has on the page: its lines' IDs in order (history's "h1" counts as 0),
// whether they run without a gap, and whether the way back to the newest line is offered.
const std::string kPaneLines =
    "(() => { const p = document.querySelector('.pane[data-channel=abc]');"
    " const n = [...p.querySelectorAll('.line')]"
    ".map((l) => l.dataset.id === 'h1' ? 0 : Number(l.dataset.id.slice(1)));"
    " return {count: n.length, first: n[0], last: n.at(-1),"
    " gapless: n.every((x, i) => i === 0 || x === n[i - 1] + 1),"
    " jump: !p.querySelector('.pane-jump').hidden}; })()";
// The line in the middle of the pane of #abc and its distance from the top of the window.
const std::string kReadLine =
    "(() => { const r = document.querySelector('.pane[data-channel=abc] .lines')"
    ".getBoundingClientRect();"
    " const l = document.elementFromPoint(r.left + 20, r.top + r.height / 2)?.closest('.line');"
    " return l ? [l.dataset.id, Math.round(l.getBoundingClientRect().top)] : null; })()";

// The same line under the reader's eye; a pixel either way is the layout's sub-pixel rounding.
void expectSamePlace(const json::value& now, const json::value& before) {
  ASSERT_TRUE(now.is_array() && before.is_array()) << now << " " << before;
  EXPECT_EQ(now.at(0), before.at(0));
  EXPECT_LE(std::abs(now.at(1).to_number<double>() - before.at(1).to_number<double>()), 1.0)
      << now << " " << before;
}

// Lines "b<from>" to "b<to>" of #abc, ten to a message as Twitch sends them.
Task<core::Result<void>> sayBusy(FakeTwitchChat::Session& session, int from, int to) {
  for (int i = from; i <= to; i += 10) {
    std::vector<std::string> lines;
    for (int n = i; n <= std::min(to, i + 9); ++n) {
      lines.push_back(twitch::Privmsg("abc", "viewer", "busy line " + std::to_string(n),
                                      "b" + std::to_string(n), kLiveMs + n));
    }
    auto said = co_await session.SendLines(lines);
    if (!said) co_return said;
  }
  co_return core::Ok();
}

// A pane that follows a busy chat keeps only its newest lines on the page; scrolled up it draws
// the whole scrollback without moving the line being read, lines arriving meanwhile do not move
// it either, and the way back to the newest line leaves only the newest ones again.
TEST_F(BrowserTest, AFollowingPaneKeepsItsTailAndDrawsTheScrollbackOnTheWayUp) {
  harness_.InChat(
      nullptr, [this](const core::Scope& scope, FakeTwitchChat& twitch, NoFake&) -> Task<void> {
        auto page = co_await harness_.Open(scope, "/index.html?channels=abc");
        CO_ASSERT_OK(page);
        auto connected = co_await page->Evaluate(WhenTrue(kChatConnected + " && " + line("h1")));
        CO_ASSERT_OK(connected);
        auto session = co_await twitch.Next(scope);
        CO_ASSERT(session);
        auto said = co_await sayBusy(*session, 1, 300);
        CO_ASSERT_OK(said);

        auto tail = co_await page->Evaluate(WhenTrue(line("b300") + " && " + kPaneLines));
        CO_ASSERT_OK(tail);
        const auto count = tail->at("count").to_number<int>();
        EXPECT_GT(count, 20) << *tail;
        EXPECT_LT(count, 150) << *tail;
        EXPECT_EQ(tail->at("last"), 300);
        EXPECT_EQ(tail->at("gapless"), true);
        EXPECT_EQ(tail->at("jump"), false);

        auto before = co_await page->Evaluate(
            "(() => { document.querySelector('.pane[data-channel=abc] .lines').scrollTop = -200;"
            " return " +
            kReadLine + "; })()");
        CO_ASSERT_OK(before);
        auto all =
            co_await page->Evaluate(WhenTrue("((p) => p.count === 301 && p)(" + kPaneLines + ")"));
        CO_ASSERT_OK(all);
        EXPECT_EQ(*all, json::parse(R"({"count": 301, "first": 0, "last": 300, "gapless": true,
                                    "jump": true})"));
        auto read = co_await page->Evaluate(kReadLine);
        CO_ASSERT_OK(read);
        expectSamePlace(*read, *before);

        auto said_more = co_await sayBusy(*session, 301, 320);
        CO_ASSERT_OK(said_more);
        auto grown = co_await page->Evaluate(WhenTrue(line("b320") + " && " + kReadLine));
        CO_ASSERT_OK(grown);
        expectSamePlace(*grown, *before);

        auto back = co_await page->Evaluate(
            "document.querySelector('.pane[data-channel=abc] .pane-jump').click(), true");
        CO_ASSERT_OK(back);
        auto following = co_await page->Evaluate(
            WhenTrue("((p) => !p.jump && p.count < 150 && p)(" + kPaneLines + ")"));
        CO_ASSERT_OK(following);
        EXPECT_EQ(following->at("last"), 320);
        EXPECT_EQ(following->at("gapless"), true);
        auto newest = co_await page->Evaluate(
            "document.querySelector('.pane[data-channel=abc] .lines').scrollTop");
        CO_ASSERT_OK(newest);
        EXPECT_EQ(newest->to_number<double>(), 0.0);

        // The keyboard walks the lines one by one, across the blocks the page keeps them in and
        // on into the scrollback drawn once it passes the oldest line drawn.
        auto walked = co_await page->Evaluate(
            "(() => { const log = document.querySelector('.pane[data-channel=abc] .lines');"
            " const key = (k) => { log.dispatchEvent(new KeyboardEvent('keydown', {key: k,"
            " bubbles: true})); return Number(log.querySelector('.line.selected').dataset.id"
            ".slice(1)); };"
            " const up = Array.from({length: 120}, () => key('ArrowUp'));"
            " const down = Array.from({length: 119}, () => key('ArrowDown'));"
            " return [up[0], up.at(-1), up.every((x, i) => i === 0 || x === up[i - 1] - 1),"
            " down.at(-1), down.every((x, i) => x === (i ? down[i - 1] : up.at(-1)) + 1)]; })()");
        CO_ASSERT_OK(walked);
        EXPECT_EQ(*walked, json::parse("[320, 201, true, 320, true]"));

        for (const auto& problem : page->Problems()) ADD_FAILURE() << problem;
      });
}

// The overlay shows the same chat without controls over a transparent page and drops what
// moderators remove; with the server's one join taken, a second view shows the server's refusal.
TEST_F(BrowserTest, OverlayFollowsChatAndFullServerRefusesAnotherView) {
  harness_.InChat(
      [](NoFake&) {
        return std::map<std::string, std::string>{{"MURLOW_CHAT_SUBSCRIPTIONS", "1"}};
      },
      [this](const core::Scope& scope, FakeTwitchChat& twitch, NoFake&) -> Task<void> {
        auto overlay = co_await harness_.Open(scope, "/?overlay=1&channel=abc");
        CO_ASSERT_OK(overlay);
        auto ready = co_await overlay->Evaluate(WhenTrue(kChatConnected + " && " + line("h1")));
        CO_ASSERT_OK(ready);
        auto session = co_await twitch.Next(scope);
        CO_ASSERT(session);
        std::vector<std::string> lines{
            twitch::Privmsg("abc", "viewer", "on stream", "l1", kLiveMs)};
        auto said = co_await session->SendLines(lines);
        CO_ASSERT_OK(said);
        auto shown = co_await overlay->Evaluate(
            WhenTrue(line("l1") +
                     " && [getComputedStyle(document.body).backgroundColor, location.pathname," +
                     " document.querySelectorAll('form, input').length, " + line("l1") + ".text]"));
        CO_ASSERT_OK(shown);
        EXPECT_EQ(*shown,
                  json::value(json::array{"rgba(0, 0, 0, 0)", "/overlay.html", 0, "on stream"}));

        // A timeout of the speaker, sent after the line.
        lines = {twitch::Clearchat("abc", "viewer")};
        auto timeout = co_await session->SendLines(lines);
        CO_ASSERT_OK(timeout);
        auto gone = co_await overlay->Evaluate(WhenTrue(
            "!document.querySelector('.line[data-id=\"l1\"]') && document.body.innerText"));
        CO_ASSERT_OK(gone);
        EXPECT_EQ(gone->as_string().find("timed out"), json::string::npos) << *gone;

        auto second = co_await harness_.Open(scope, "/index.html?channels=def");
        CO_ASSERT_OK(second);
        auto refusal = co_await second->Evaluate(
            WhenTrue("document.documentElement.dataset.chatState === 'refused' &&"
                     " document.getElementById('status').textContent"));
        CO_ASSERT_OK(refusal);
        EXPECT_EQ(*refusal, "Refused: Chat capacity reached; close another view and retry");

        for (const auto& problem : overlay->Problems()) ADD_FAILURE() << problem;
      });
}

// The page arrives compressed and its chat socket is deflated: what the browser reports of the
// transfers, and chat read through that socket.
TEST_F(BrowserTest, PageAndChatArriveCompressed) {
  harness_.InChat(
      nullptr, [this](const core::Scope& scope, FakeTwitchChat& twitch, NoFake&) -> Task<void> {
        auto page = co_await harness_.Open(scope, "/index.html?channels=abc");
        CO_ASSERT_OK(page);
        auto ready = co_await page->Evaluate(WhenTrue(kChatConnected + " && " + line("h1")));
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

        // The view's own socket reads live chat; a socket opened the same way says it is
        // deflated.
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
          ws.onmessage = (e) => {
            resolve({extensions: ws.extensions, first: JSON.parse(e.data)});
            ws.close();
          };
          ws.onerror = () => resolve(null);
        }))");
        CO_ASSERT_OK(socket);
        CO_ASSERT(socket->is_object());
        EXPECT_NE(std::string(socket->at("extensions").as_string()).find("permessage-deflate"),
                  std::string::npos);
        EXPECT_EQ(socket->at("first").at("state"), "connecting");

        for (const auto& problem : page->Problems()) ADD_FAILURE() << problem;
      });
}

}  // namespace
}  // namespace murlow::testing
