// The bundled chat client against the built binary and the fakes: panes of a workspace,
// cosmetic badges, bookmarks, settings and a lost upstream while signed out; workspaces that
// follow the account from one browser profile to a fresh one, and a conflicting save that keeps
// both changes; emotes, channel badges and stream details from the channel's catalog; pasted images
// that become addresses, and the server's refusal over the quota. The documents the client builds
// are also sent to the server, whose verdicts must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "support/client_harness.hpp"
#include "support/fake_cosmetics.hpp"
#include "support/fake_providers.hpp"
#include "support/fake_recent_messages.hpp"
#include "support/fake_sites.hpp"
#include "support/fake_twitch_api.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/loop.hpp"
#include "support/page_wait.hpp"
#include "support/process.hpp"
#include "support/signed_in.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kSaved =
    "document.getElementById('sync-state').textContent === "
    "'Saved to your account'";
const std::string kTabs = "[...document.querySelectorAll('#tabs .tab')].map((t) => t.textContent)";

// What the line with message ID `id` shows and in which pane, or null while there is none.
std::string line(const std::string& id) {
  return "(() => { const l = document.querySelector('.line[data-id=" + JsString(id) +
         "]'); if (!l) return null; return {pane: l.closest('.pane').dataset.channel,"
         " text: l.querySelector('.text')?.textContent ?? '',"
         " badges: [...l.querySelectorAll('.badge')].map((b) => b.title).join(',')}; })()";
}

// Makes a workspace through the page's dialog; the dialog's refusal, or "".
std::string newWorkspace(const std::string& name, const std::string& channels) {
  return "(() => { document.getElementById('add-workspace').click();"
         " document.getElementById('workspace-name').value = " +
         JsString(name) +
         "; document.getElementById('workspace-channels').value = " + JsString(channels) +
         "; document.getElementById('workspace-submit').click();"
         " const p = document.getElementById('workspace-problem');"
         " return p.hidden ? '' : p.textContent; })()";
}

// The account's document as the server holds it: its workspace names.
const std::string kStoredNames =
    "fetch('/api/auth/session').then((r) => r.json()).then((s) => fetch('/api/sync',"
    " {headers: {'X-Account-ID': s.userID}})).then((r) => r.json())"
    ".then((s) => s.document.workspaces.map((w) => w.name))";

// Problems a page reports that are expected here: a save refused with 409 before its merge,
// uploads over the quota, and badge images outside loopback that the browser may not fetch.
std::vector<std::string> unexpected(const BrowserPage& page) {
  std::vector<std::string> out;
  for (const auto& p : page.Problems()) {
    if (p.find("status of 409") != std::string::npos ||
        p.find("status of 400") != std::string::npos ||
        p.find("cdn.frankerfacez.com") != std::string::npos) {
      continue;
    }
    out.push_back(p);
  }
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  }

  // Runs `body` against a server that signs `user` in through the fake Twitch (`api_` while it
  // runs) and keeps sync documents and uploads.
  void signedIn(TwitchUser user, std::function<Task<void>(const core::Scope&)> body) {
    harness_.InChat<FakeTwitchApi>(
        [&](FakeTwitchApi& api) {
          api.SetAuthorizer(user);
          api_ = &api;
          return harness_.Accounts(api);
        },
        [&](const core::Scope& scope, FakeTwitchChat&, FakeTwitchApi&) { return body(scope); },
        std::chrono::minutes(3));
    api_ = nullptr;
  }

  // A tab of a browser with a profile of its own, `target` loaded and the page ready.
  Task<core::Result<BrowserPage>> open(const core::Scope& scope, std::string target) {
    auto page = co_await harness_.Open(scope, std::move(target), true);
    if (!page) co_return page.error();
    auto ready = co_await page->Evaluate(WhenTrue(kClientReady));
    if (!ready) co_return ready.error();
    co_return std::move(*page);
  }

  ClientHarness harness_{MURLOW_BINARY, MURLOW_SOURCE_DIR "/web/dist"};
  FakeTwitchApi* api_ = nullptr;
};

// Signed out: two channels in two panes with their own lines, a cosmetic badge by the name, a
// bookmark with the line before it, a setting applied at once, and a lost upstream on both.
TEST_F(ClientTest, PanesShowTheirChannelsWithBadgesBookmarksSettingsAndLostUpstream) {
  harness_.InChat<FakeCosmetics>(
      [](FakeCosmetics& cosmetics) {
        cosmetics.Serve("FFZ", FfzCatalog({{.id = 3, .title = "Helper", .users = {"4242"}}}));
        return std::map<std::string, std::string>(
            {{"MURLOW_COSMETIC_PROVIDERS", "FFZ"},
             {"MURLOW_COSMETICS_FFZ_URL", cosmetics.Url("FFZ")}});
      },
      [this](const core::Scope& scope, FakeTwitchChat& twitch, FakeCosmetics&) -> Task<void> {
        auto page = co_await open(scope, "/index.html?channels=abc,def");
        CO_ASSERT_OK(page);

        auto panes = co_await page->Evaluate(WhenTrue(
            kChatConnected + " && " + line("h1") + " && [...document.querySelectorAll('.pane')]" +
            ".map((p) => p.querySelector('h2').textContent)"));
        CO_ASSERT_OK(panes);
        EXPECT_EQ(*panes, json::value(json::array{"#abc", "#def"}));
        auto session = co_await twitch.Next(scope);
        CO_ASSERT(session);
        std::vector<std::string> lines{
            twitch::Privmsg("def", "viewer", "over there", "d1", kLiveMs),
            twitch::Privmsg("abc", "viewer", "over here", "a1", kLiveMs)};
        auto said = co_await session->SendLines(lines);
        CO_ASSERT_OK(said);
        auto shown = co_await page->Evaluate(WhenTrue(line("d1") + " && " + line("a1") +
                                                      "?.badges && [" + line("d1") + ", " +
                                                      line("a1") + ", " + line("h1") + "]"));
        CO_ASSERT_OK(shown);
        EXPECT_EQ(*shown, json::parse(R"([{"pane":"def","text":"over there","badges":"Helper"},
                                      {"pane":"abc","text":"over here","badges":"Helper"},
                                      {"pane":"abc","text":"from history","badges":"Helper"}])"));

        // The live line of #abc, chosen with the keyboard and bookmarked with B.
        auto marked = co_await page->Evaluate(
            "(() => { const log = document.querySelector('.pane[data-channel=abc] .lines');"
            " log.focus(); log.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowUp',"
            " bubbles: true})); log.dispatchEvent(new KeyboardEvent('keydown', {key: 'b',"
            " bubbles: true})); document.getElementById('open-bookmarks').click();"
            " return [...document.querySelectorAll('#bookmark-list .bookmark-lines li')]"
            ".map((l) => [l.className, l.querySelector('.name').textContent,"
            " l.querySelector('.text').textContent]); })()");
        CO_ASSERT_OK(marked);
        EXPECT_EQ(*marked, json::parse(R"([["context", "old_timer", "from history"],
                                       ["marked", "viewer", "over here"]])"));
        auto removed = co_await page->Evaluate(
            "(() => { document.querySelector('#bookmark-list button').click();"
            " document.getElementById('bookmarks-dialog').close();"
            " return [document.getElementById('bookmark-list').textContent,"
            " JSON.parse(localStorage.getItem('murlow.document')).bookmarks.length]; })()");
        CO_ASSERT_OK(removed);
        EXPECT_EQ(*removed, json::parse(R"(["No bookmarks yet.", 0])"));

        auto untimed = co_await page->Evaluate(
            "(() => { document.getElementById('open-settings').click();"
            " const box = [...document.querySelectorAll('#settings-form label')]"
            ".find((l) => l.textContent.includes('Show timestamps')).querySelector('input');"
            " box.click(); document.getElementById('settings-dialog').close();"
            " return [getComputedStyle(document.querySelector('.pane .time')).display,"
            " JSON.parse(localStorage.getItem('murlow.document'))"
            ".preferences.presentation.showTimestamps]; })()");
        CO_ASSERT_OK(untimed);
        EXPECT_EQ(*untimed, json::parse(R"(["none", false])"));

        // Twitch goes away: both panes say so, with the seconds to the server's next attempt.
        session->Drop();
        auto lost = co_await page->Evaluate(
            WhenTrue("[...document.querySelectorAll('.pane-lost')].every((l) => !l.hidden &&"
                     " /^Connection to Twitch chat lost\\. Retrying in \\d seconds?\\.$/"
                     ".test(l.textContent)) && document.querySelectorAll('.pane-lost').length"));
        CO_ASSERT_OK(lost);
        EXPECT_EQ(*lost, 2);
        auto back = co_await twitch.Next(scope);
        CO_ASSERT(back);
        auto recovered = co_await page->Evaluate(
            WhenTrue(kChatConnected + " && [...document.querySelectorAll('.pane-lost')]" +
                     ".every((l) => l.hidden)"));
        CO_ASSERT_OK(recovered);

        for (const auto& problem : unexpected(*page)) ADD_FAILURE() << problem;
      });
}

// Channel "abc" (ID 12345) at the providers, with a badge for the chat lines' "subscriber/6";
// the server's settings for them, with 7TV and BTTV refreshable.
std::map<std::string, std::string> serveChannel(FakeProviders& providers) {
  providers.ServeGlobals(5, 1);
  providers.ServeChannel({.login = "abc", .id = "12345", .emotes = 20});
  providers.Json(FakeProviders::kIVR, "/badges/channel?id=12345",
                 IvrBadges({{.setID = "subscriber",
                             .versions = {{.id = "6",
                                           .title = "6-Month Subscriber",
                                           .image2x = TwitchBadgeImage("abc-sub", "6", 2)}}}}));
  providers.Json(FakeProviders::kIVR, "/user?login=viewer",
                 IvrUsers({{.id = "4242",
                            .login = "viewer",
                            .displayName = "Viewer",
                            .bio = "<b>not bold</b>",
                            .followers = "77"}}));
  auto settings = providers.Settings();
  settings["MURLOW_PROVIDER_SERVICES"] = "7TV,BTTV";
  return settings;
}

// "abcS0" is zero-width, "abcB7" an animated BTTV emote, "abcs1" no emote; Kappa's range counts
// the emoji before it as one character.
std::string emoteLine() {
  std::string line = twitch::Privmsg(
      "abc", "viewer", "\xF0\x9F\x98\x80 Kappa abcS1 abcS0 and abcB7 abcs1", "e1", kLiveMs);
  line.replace(line.find("emotes=;"), 8, "emotes=25:2-6;");
  return line;
}

const std::string kClickName = "document.querySelector('.line[data-id=e1] .name').click(), true";
// The profile card the click opened: name, facts, biography as text (its markup comes back
// escaped), and no last broadcast link (that is the channel's, on its broadcaster's card).
const std::string kProfileOfViewer =
    "(() => { const c = document.querySelector('.profile-card'); if (!c) return null;"
    " return [c.querySelector('.profile-name').textContent,"
    " c.querySelector('.profile-facts').textContent, c.querySelector('.profile-bio').innerHTML,"
    " c.querySelectorAll('.profile-vod').length]; })()";

// How the page draws emoteLine() once the catalog is there, and the channel's header.
const std::string kEmoteLineDrawn =
    "(() => { const l = document.querySelector('.line[data-id=e1]');"
    " if (!l || !l.querySelector('.emote[data-source=\"7TV\"]')) return null;"
    " const name = l.querySelector('.name');"
    " return {badges: [...l.querySelectorAll('.twitch-badges img')].map((b) =>"
    " [b.title, b.src, Boolean(b.compareDocumentPosition(name) &"
    " Node.DOCUMENT_POSITION_FOLLOWING)]),"
    " text: [...l.querySelector('.text').childNodes].map((n) => n.nodeType === 3 ?"
    " n.textContent : [...n.querySelectorAll('img')].map((i) =>"
    " i.className + ' ' + i.alt + ' ' + i.dataset.source + ' ' + new URL(i.src).host)),"
    " head: [...document.querySelectorAll('.pane[data-channel=abc] .pane-info span')]"
    ".filter((s) => !s.hidden).map((s) => s.textContent),"
    " refresh: Boolean(document.querySelector("
    "'.pane-tools button[title=\"Refresh 7TV and BTTV emotes\"]'))}; })()";
constexpr std::string_view kEmoteLineShown = R"({
      "badges": [["6-Month Subscriber",
                  "https://static-cdn.jtvnw.net/badges/v1/abc-sub-6/2", true]],
      "text": ["😀 ", ["emote Kappa Twitch static-cdn.jtvnw.net"], " ",
               ["emote abcS1 7TV cdn.7tv.app", "emote zero-width abcS0 7TV cdn.7tv.app"],
               " and ", ["emote abcB7 BTTV cdn.betterttv.net"], " abcs1"],
      "head": ["Speedruns & <chat>", "Celeste", "2 hours, 3 minutes · 1234 viewers"],
      "refresh": true})";

// A line with Twitch, 7TV and BTTV emotes (a zero-width one over the emote before it) draws them
// as images after the channel's subscriber badge; the header shows the stream.
TEST_F(ClientTest, LinesShowCatalogEmotesAndChannelBadgesAndTheHeaderTheStream) {
  harness_.InChat<FakeProviders>(
      [](FakeProviders& providers) { return serveChannel(providers); },
      [this](const core::Scope& scope, FakeTwitchChat& twitch, FakeProviders&) -> Task<void> {
        auto page = co_await open(scope, "/index.html?channels=abc");
        CO_ASSERT_OK(page);
        auto session = co_await twitch.Next(scope);
        CO_ASSERT(session);
        std::vector<std::string> lines{emoteLine()};
        auto sent = co_await session->SendLines(lines);
        CO_ASSERT_OK(sent);

        auto shown = co_await page->Evaluate(WhenTrue(kEmoteLineDrawn));
        CO_ASSERT_OK(shown);
        EXPECT_EQ(*shown, json::parse(kEmoteLineShown));

        auto clicked = co_await page->Evaluate(kClickName);
        CO_ASSERT_OK(clicked);
        auto card = co_await page->Evaluate(WhenTrue(kProfileOfViewer));
        CO_ASSERT_OK(card);
        EXPECT_EQ(*card, json::parse(R"(["Viewer", "Affiliate · 77 followers · since 2015-05-01",
                                     "&lt;b&gt;not bold&lt;/b&gt;", 0])"));
      });
}

// A workspace made in one profile is there in a fresh profile of the same user; then each
// profile adds one from the same revision, and the later save merges instead of overwriting.
TEST_F(ClientTest, WorkspacesFollowTheAccountAndAConflictKeepsBothChanges) {
  signedIn({.id = "5150", .login = "raider"}, [this](const core::Scope& scope) -> Task<void> {
    auto first = co_await open(scope, "/");
    CO_ASSERT_OK(first);
    auto name = co_await harness_.SignIn(*first);
    CO_ASSERT_OK(name);
    EXPECT_EQ(*name, "raider");
    auto made = co_await first->Evaluate(newWorkspace("Raid night", "abc, #DEF"));
    CO_ASSERT_OK(made);
    EXPECT_EQ(*made, "");
    auto saved = co_await first->Evaluate(WhenTrue(kSaved + " && " + kTabs));
    CO_ASSERT_OK(saved);
    EXPECT_EQ(*saved, json::value(json::array{"Raid night"}));

    auto second = co_await open(scope, "/");
    CO_ASSERT_OK(second);
    auto signed_in = co_await harness_.SignIn(*second);
    CO_ASSERT_OK(signed_in);
    auto there = co_await second->Evaluate(
        WhenTrue(kChatConnected + " && [" + kTabs +
                 ", [...document.querySelectorAll('.pane')].map((p) => p.dataset.channel)]"));
    CO_ASSERT_OK(there);
    EXPECT_EQ(*there, json::parse(R"([["Raid night"], ["abc", "def"]])"));

    // Both start from the same revision; the second profile saves first.
    auto from_second = co_await second->Evaluate(newWorkspace("From the laptop", "ghi"));
    CO_ASSERT_OK(from_second);
    auto second_saved = co_await second->Evaluate(WhenTrue(kSaved));
    CO_ASSERT_OK(second_saved);
    auto from_first = co_await first->Evaluate(newWorkspace("From the desk", "jkl"));
    CO_ASSERT_OK(from_first);
    auto merged = co_await first->Evaluate(
        WhenTrue(kSaved + " && document.querySelectorAll('#tabs .tab').length === 3 && " + kTabs));
    CO_ASSERT_OK(merged);
    EXPECT_EQ(*merged, json::parse(R"(["Raid night", "From the laptop", "From the desk"])"));
    auto stored = co_await first->Evaluate(kStoredNames);
    CO_ASSERT_OK(stored);
    EXPECT_EQ(*stored, *merged);

    // The account holds at most 20 workspaces: the 21st is refused in the page, never sent.
    auto filled = co_await first->Evaluate(
        "(async () => { for (let i = 3; i < 20; i++) {"
        "  document.getElementById('add-workspace').click();"
        "  document.getElementById('workspace-name').value = 'W' + i;"
        "  document.getElementById('workspace-channels').value = 'abc';"
        "  document.getElementById('workspace-submit').click(); }"
        " return true; })()");
    CO_ASSERT_OK(filled);
    auto full = co_await first->Evaluate(WhenTrue(kSaved));
    CO_ASSERT_OK(full);
    auto refused = co_await first->Evaluate(newWorkspace("One too many", "abc"));
    CO_ASSERT_OK(refused);
    EXPECT_EQ(*refused, "You can keep at most 20 workspaces.");
    auto count = co_await first->Evaluate(kStoredNames + ".then((n) => n.length)");
    CO_ASSERT_OK(count);
    EXPECT_EQ(*count, 20);

    // Signing out ends the session; the page reloads with this browser's own storage.
    auto click = co_await second->Evaluate("document.getElementById('sign-out').click()");
    CO_ASSERT_OK(click);
    const std::string signed_out =
        WhenTrue("document.documentElement && " + kClientReady +
                 " && !document.getElementById('sign-in').hidden && [" +
                 "document.getElementById('sync-state').textContent, " + kTabs + "]");
    auto out = co_await second->Evaluate(signed_out);
    // A wait may be cut short by the page being replaced.
    for (int i = 0; i < 3 && !out; ++i) out = co_await second->Evaluate(signed_out);
    CO_ASSERT_OK(out);
    EXPECT_EQ(*out, json::parse(R"(["Stored in this browser", []])"));

    for (auto* page : {&*first, &*second}) {
      for (const auto& problem : unexpected(*page)) ADD_FAILURE() << problem;
    }
  });
}

// A PNG pasted into the message box is uploaded and its address inserted; the address serves
// the image. Over the account's quota the server's refusal is shown in its words, and the
// uploads list deletes an image.
TEST_F(ClientTest, PastedImageBecomesAnAddressAndTheQuotaRefusalIsShown) {
  signedIn({.id = "5151", .login = "painter"}, [this](const core::Scope& scope) -> Task<void> {
    auto page = co_await open(scope, "/index.html?channels=abc");
    CO_ASSERT_OK(page);
    auto signed_in = co_await harness_.SignIn(*page);
    CO_ASSERT_OK(signed_in);

    const std::string paste =
        "(async () => { const c = document.createElement('canvas'); c.width = 3; c.height = 2;"
        " c.getContext('2d').fillRect(0, 0, 3, 2);"
        " const blob = await new Promise((r) => c.toBlob(r, 'image/png'));"
        " const dt = new DataTransfer();"
        " dt.items.add(new File([blob], 'pasted.png', {type: 'image/png'}));"
        " const box = document.getElementById('message'); box.value = 'look'; box.focus();"
        " box.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true,"
        " cancelable: true})); return true; })()";
    auto pasted = co_await page->Evaluate(paste);
    CO_ASSERT_OK(pasted);
    auto address = co_await page->Evaluate(
        WhenTrue("((v) => /^look http:\\/\\/127\\.0\\.0\\.1:\\d+\\/uploads\\/[a-f0-9]{32} $/"
                 ".test(v) && v.split(' ')[1])(document.getElementById('message').value)"));
    CO_ASSERT_OK(address);
    const std::string url(address->as_string());
    auto image = co_await page->Evaluate(
        "fetch(" + JsString(url) +
        ").then(async (r) => { const b = await createImageBitmap(await r.blob());"
        " return [r.status, r.headers.get('content-type'), b.width, b.height]; })");
    CO_ASSERT_OK(image);
    EXPECT_EQ(*image, json::parse(R"([200, "image/png", 3, 2])"));

    // The account's other 63 places are taken; the next paste meets the quota.
    auto filled = co_await page->Evaluate(
        "(async () => { const s = await (await fetch('/api/auth/session')).json();"
        " const png = await (await fetch(" +
        JsString(url) +
        ")).blob(); let ok = 0;"
        " for (let i = 0; i < 63; i++) {"
        "  const id = crypto.getRandomValues(new Uint8Array(16)).reduce((h, b) =>"
        "   h + b.toString(16).padStart(2, '0'), '');"
        "  const r = await fetch('/api/uploads/' + id, {method: 'POST', body: png,"
        "   headers: {'Content-Type': 'image/png', 'X-Account-ID': s.userID,"
        "   'X-CSRF-Token': s.csrf}});"
        "  if (r.status === 201) ok++; }"
        " return ok; })()");
    CO_ASSERT_OK(filled);
    EXPECT_EQ(*filled, 63);
    auto again = co_await page->Evaluate(paste);
    CO_ASSERT_OK(again);
    auto refusal = co_await page->Evaluate(
        WhenTrue("document.getElementById('composer-note').textContent.startsWith('Upload "
                 "refused') && document.getElementById('composer-note').textContent"));
    CO_ASSERT_OK(refusal);
    EXPECT_EQ(*refusal,
              "Upload refused: image upload rejected; check image limits, quota or storage "
              "availability");

    auto deleted = co_await page->Evaluate(
        "(async () => { document.getElementById('open-uploads').click();"
        " await " +
        WhenTrue("document.querySelectorAll('#upload-list li').length === 64") +
        "; const first = document.querySelector('#upload-list li');"
        " const link = first.querySelector('a').href;"
        " first.querySelector('button').click(); await " +
        WhenTrue("document.querySelectorAll('#upload-list li').length === 63") +
        "; return (await fetch(link)).status; })()");
    CO_ASSERT_OK(deleted);
    EXPECT_EQ(*deleted, 404);

    for (const auto& problem : unexpected(*page)) {
      if (problem.find("status of 404") == std::string::npos) ADD_FAILURE() << problem;
    }
  });
}

// A message typed into the message box and sent with Enter reaches Twitch once, as the signed-in
// user in the workspace's channel, and the page says it was sent; Enter on the emptied box
// sends nothing.
TEST_F(ClientTest, ATypedMessageReachesTwitchOnceAndShowsAsSent) {
  signedIn({.id = "5153", .login = "talker"}, [this](const core::Scope& scope) -> Task<void> {
    api_->AddUser({.id = "12345", .login = "abc"});
    auto page = co_await open(scope, "/index.html?channels=abc");
    CO_ASSERT_OK(page);
    auto name = co_await harness_.SignIn(*page);
    CO_ASSERT_OK(name);
    EXPECT_EQ(*name, "talker");
    auto ready =
        co_await page->Evaluate(WhenTrue("document.getElementById('target').value === 'abc' &&"
                                         " (document.getElementById('message').focus(), true)"));
    CO_ASSERT_OK(ready);

    auto typed = co_await page->Type("hello from the page");
    CO_ASSERT_OK(typed);
    auto pressed = co_await page->PressEnter();
    CO_ASSERT_OK(pressed);
    const std::string kComposer =
        "[document.getElementById('composer').dataset.outcome,"
        " document.getElementById('composer-note').textContent,"
        " document.getElementById('message').value]";
    auto sent = co_await page->Evaluate(
        WhenTrue("document.getElementById('composer').dataset.outcome && " + kComposer));
    CO_ASSERT_OK(sent);
    EXPECT_EQ(*sent, json::parse(R"(["sent", "Sent to #abc.", ""])"));

    auto again = co_await page->PressEnter();
    CO_ASSERT_OK(again);
    auto nothing =
        co_await page->Evaluate(WhenTrue("document.getElementById('composer-note').textContent !== "
                                         "'Sent to #abc.' && " +
                                         kComposer));
    CO_ASSERT_OK(nothing);
    EXPECT_EQ(*nothing, json::parse(R"(["refused", "Nothing to send.", ""])"));

    auto posts = api_->HelixCalls("/chat/messages", "POST");
    CO_ASSERT(posts.size() == 1u);
    EXPECT_EQ(json::parse(posts[0].body), json::parse(R"({"broadcaster_id": "12345",
                 "sender_id": "5153", "message": "hello from the page"})"));
    for (const auto& problem : unexpected(*page)) ADD_FAILURE() << problem;
  });
}

// A link in a chat line gets its card from the server's preview of the page: the binary reaches
// the fake site through a resolver preloaded into it, and the card's image is the page's own.
TEST_F(ClientTest, ALinkInAChatLineShowsItsPreviewCard) {
  harness_.InChat<FakeSites>(
      [](FakeSites& sites) {
        sites.Page("news.example.com", "/story",
                   "<title>Fake story</title>"
                   "<meta property=og:description content='What happened, in short'>"
                   "<meta property=og:image content=https://images.example.com/cover.png>");
        const std::string pub(FakeSites::kPublicAddress);
        return std::map<std::string, std::string>(
            {{"LD_PRELOAD", MURLOW_NET_SHIM},
             {"ASAN_OPTIONS", "verify_asan_link_order=0"},
             {"PREVIEW_SHIM_HOSTS", "news.example.com=" + pub},
             {"PREVIEW_SHIM_ROUTES", pub + "=" + std::to_string(sites.PlainPort())}});
      },
      [this](const core::Scope& scope, FakeTwitchChat& twitch, FakeSites&) -> Task<void> {
        auto page = co_await open(scope, "/index.html?channels=abc");
        CO_ASSERT_OK(page);
        auto session = co_await twitch.Next(scope);
        CO_ASSERT(session);
        std::vector<std::string> lines{twitch::Privmsg(
            "abc", "viewer", "read this http://news.example.com/story today", "p1", kLiveMs)};
        auto said = co_await session->SendLines(lines);
        CO_ASSERT_OK(said);

        auto card = co_await page->Evaluate(WhenTrue(
            "(() => { const c = document.querySelector('.line[data-id=p1] .link-card');"
            " if (!c) return null; const part = (k) => c.querySelector(k)?.textContent ?? '';"
            " return [c.href, part('.card-title'), part('.card-site'), part('.card-description'),"
            " c.querySelector('img')?.src ?? '', c.querySelector('img')?.referrerPolicy ?? '']; "
            "})()"));
        CO_ASSERT_OK(card);
        EXPECT_EQ(*card, json::parse(R"(["http://news.example.com/story", "Fake story",
        "news.example.com", "What happened, in short", "https://images.example.com/cover.png",
        "no-referrer"])"));

        // The image's own address is outside loopback, where the browser may not go.
        for (const auto& problem : unexpected(*page)) {
          if (problem.find("images.example.com") == std::string::npos) ADD_FAILURE() << problem;
        }
      });
}

// The client's documents, built by its own modules, each with the client's verdict.
std::vector<json::object> clientDocuments() {
  std::vector<json::object> out;
  std::string command = "node " MURLOW_SOURCE_DIR "/tests/web/documents.mjs";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (::pclose(p) != 0) return {};
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(json::parse(text.substr(at, end - at)).as_object());
  }
  return out;
}

// Every document the client would send is stored, and every one it holds back is refused.
TEST(ClientDocuments, TheServerAgreesWithTheClientsVerdicts) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Node.js";
  auto documents = clientDocuments();
  ASSERT_GT(documents.size(), 20u);

  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const fs::path dir = fs::temp_directory_path() / ("murlow-docs-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sync");
  fs::permissions(dir / "sync", fs::perms::owner_all, fs::perm_options::replace);
  TwitchOnThread twitch;
  auto env = twitch.Settings();
  env.insert({{"MURLOW_ADDR", address},
              {"MURLOW_PUBLIC_URL", "http://" + address},
              {"MURLOW_ENV_FILE", (dir / "no.env").string()},
              {"MURLOW_ASSETS", MURLOW_SOURCE_DIR "/web/dist"},
              {"MURLOW_SYNC_DIR", (dir / "sync").string()}});
  Process server(MURLOW_BINARY, dir.string(), env);
  ASSERT_TRUE(server.WaitForLine("migration preview listening", 20s));
  auto b = SignIn(twitch, {.id = "777", .login = "writer"}, address);
  ASSERT_TRUE(b);

  std::string revision = "0";
  int n = 0;
  for (const auto& d : documents) {
    const std::string name(d.at("name").as_string());
    const bool accept = d.at("problem").as_string().empty();
    json::object change{{"requestID", "r" + std::to_string(++n)}, {"document", d.at("document")}};
    auto put = Send(
        address, "PUT", "/api/sync",
        b->Headers(true) + "If-Match: \"" + revision + "\"\r\nContent-Type: application/json\r\n",
        json::serialize(change));
    ASSERT_TRUE(put) << name;
    EXPECT_EQ(put->status, accept ? 200 : 400) << name << ": " << put->body;
    if (put->status == 200) {
      revision = json::parse(put->body).at("revision").as_string();
    } else if (!accept) {
      EXPECT_TRUE(put->body == "invalid public sync document\n" ||
                  put->body == "invalid sync request\n")
          << name << ": " << put->body;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace murlow::testing
