/*
 * Tests the generic page reader and LoadFor's policies. Covered: how an HTML head becomes a card,
 * which values are bounded or refused, how redirects and DNS answers are checked before
 * connecting, and how results and errors are cached. Also covered: the per-caller rate limit, the
 * cap on concurrent fetches, and sharing of an in-flight fetch by address. Most tests run in
 * withService, with a fixture whose fake sites serve the hosts and whose manual clock drives
 * expiry. The two concurrency tests use RunLoop with a gate that holds replies so fetches stay in
 * flight.
 */
#include "preview/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <functional>

#include "core/task_group.hpp"
#include "net/address.hpp"
#include "preview/fixture.hpp"

namespace murlow::preview {
namespace {

using namespace std::chrono_literals;
using testing::FakeSites;
using testing::ManualClock;
using testing::Reply;
using testing::RunLoop;
using testing::ScriptRequest;

// Parks requests until Open; Arrived counts them.
struct gate {
  // The timer's expiry is the largest time point, so async_wait only returns once the timer is
  // cancelled.
  explicit gate(Executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  testing::AsyncHandler handler(Reply reply) {
    return [this, reply](ScriptRequest) -> Task<Reply> {
      ++arrived;
      // as_tuple hands the cancellation error back as a value instead of throwing, so the handler
      // goes on to return its reply.
      if (!open) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return reply;
    };
  }
  void Open() {
    // open is set before the cancel, so a handler that arrives after Open skips the wait; the
    // cancel wakes every handler already parked.
    open = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool open = false;
  int arrived = 0;
};

// Builds an HTML reply whose body is sent exactly as passed, with a charset parameter in the
// content type.
Reply html(std::string body) {
  Reply r;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

TEST(Page, RichHeadBecomesACardResolvedAgainstTheFinalAddress) {
  withService([](fixture& f) -> Task<void> {
    // The redirect changes host and depth, so every relative value below must resolve against the
    // final address, not the loaded one.
    f.sites.Serve("news.example.com", "/story",
                  Reply::Redirect(302, "http://www.news.example.com/a/b/story"));
    // The og:title wins over the title element, and the upper-case META and NAME are still
    // matched. ../img/cover.png under /a/b/ resolves to /a/img/cover.png. The protocol-relative
    // icon takes http from the final address. The rel value "Shortcut ICON" counts as an icon and
    // the stylesheet link does not. The description meta placed in the body is never read.
    f.sites.Page("www.news.example.com", "/a/b/story",
                 R"(<title>Ignored  title</title>
                    <meta property="og:title" content="  The   story
                      of &amp; things ">
                    <META NAME="Description" content="About it.">
                    <meta property="og:image" content="../img/cover.png">
                    <meta property="og:site_name" content="News Site">
                    <meta name="author" content="A. Writer">
                    <meta property="article:published_time" content="2026-05-01T10:00:00Z">
                    <meta property="og:video" content="/v/clip.MP4">
                    <link rel="stylesheet" href="/s.css">
                    <link rel="Shortcut ICON" href="//cdn.example.net/favicon.ico">)",
                 R"(<meta property="og:description" content="in the body, not read">)");
    auto card = co_await f.load("http://news.example.com/story");
    CO_ASSERT(card);
    EXPECT_EQ(card->url, "http://www.news.example.com/a/b/story");
    EXPECT_EQ(card->title, "The story of & things");
    EXPECT_EQ(card->description, "About it.");
    EXPECT_EQ(card->image, "http://www.news.example.com/a/img/cover.png");
    EXPECT_EQ(card->icon, "http://cdn.example.net/favicon.ico");
    EXPECT_EQ(card->site, "News Site");
    EXPECT_EQ(card->author, "A. Writer");
    EXPECT_EQ(card->published, "2026-05-01T10:00:00Z");
    // The upper-case .MP4 extension still counts as mp4, which is why this card's ttl is 300
    // rather than a day.
    EXPECT_EQ(card->video, "http://www.news.example.com/v/clip.MP4");
    EXPECT_EQ(card->ttl, 300);
    EXPECT_EQ(card->contentType, "text/html");
    core::JsonWriter json;
    WriteCard(json, *card);
    EXPECT_EQ(
        json.View(),
        R"({"url":"http://www.news.example.com/a/b/story","title":"The story of \u0026 things",)"
        R"("description":"About it.","site":"News Site","image":"http://www.news.example.com/a/img/cover.png",)"
        R"("video":"http://www.news.example.com/v/clip.MP4","icon":"http://cdn.example.net/favicon.ico",)"
        R"("author":"A. Writer","published":"2026-05-01T10:00:00Z","contentType":"text/html","ttl":300})");
  });
}

TEST(Page, PoorAndHostileHeads) {
  struct pageCase {
    std::string name;
    std::string head;
    std::function<void(const Card&)> check;
  };
  // The long values exceed the caps checked below: 400 title characters against 300, and two
  // 600-character paragraphs against 1000 description characters.
  const std::string longTitle(400, 'x');
  const std::string longDescription = std::string(600, 'y') + "\n\n" + std::string(600, 'z');
  const std::vector<pageCase> cases = {
      {"empty title takes the host", "<title> \n </title>",
       [](const Card& c) {
         // A title of only whitespace is treated as missing, so the host becomes both title and
         // site; without an mp4 video the ttl is a day.
         EXPECT_EQ(c.title, "site.example.com");
         EXPECT_EQ(c.site, "site.example.com");
         EXPECT_EQ(c.ttl, 86400);
       }},
      {"bounds",
       "<title>" + longTitle + "</title><meta name=description content='" + longDescription +
           "'><meta name=author content='" + std::string(300, 'a') + "'>",
       [](const Card& c) {
         EXPECT_EQ(c.title.size(), 300u);
         EXPECT_EQ(c.description.size(), 1000u);
         // The blank lines between the two runs collapse to a single space at index 600, then the
         // z characters fill up to the cap of 1000.
         EXPECT_EQ(c.description[600], ' ');
         EXPECT_EQ(c.author.size(), 200u);
       }},
      {"images on private or odd addresses dropped",
       "<meta property=og:image content='http://127.0.0.1/x.png'>"
       "<meta name=twitter:image content='http://public.example.com/y.png'>"
       "<link rel=icon href='http://10.0.0.1/i.ico'><link rel=icon href='javascript:alert(1)'>",
       [](const Card& c) {
         EXPECT_EQ(c.image, "");  // the first non-empty key decides, and it was refused
         // One icon points at a private address and the other uses the javascript scheme; both are
         // refused, leaving no icon.
         EXPECT_EQ(c.icon, "");
       }},
      {"video kept only for mp4",
       "<meta property=og:video:url content='https://v.example.com/x.webm'>"
       "<meta property=og:video content='https://v.example.com/y.mp4'>",
       [](const Card& c) {
         // The og:video:url key comes first and names a webm file, so no video is kept even though
         // og:video is an mp4, and the ttl stays a day.
         EXPECT_EQ(c.video, "");
         EXPECT_EQ(c.ttl, 86400);
       }},
      {"first non-empty value per key",
       "<meta property=og:title content=''><meta property=og:title content=First>"
       "<meta property=og:title content=Second><meta itemprop=datePublished content=2020-01-02>",
       [](const Card& c) {
         // The empty first og:title is skipped, and the later Second does not replace First.
         EXPECT_EQ(c.title, "First");
         // The itemprop datePublished value fills published when no article time is present.
         EXPECT_EQ(c.published, "2020-01-02");
       }},
      {"end tags inside a script end nothing",
       R"(<script>document.write("</head><body>"); if (a</b) {}</script>)"
       "<style>p::after { content: '</title>' }</style><meta property=og:title content=After>",
       [](const Card& c) { EXPECT_EQ(c.title, "After"); }},
      {"title text joins its character references", "<title>Tom &amp; Jerry&#39;s \n  day</title>",
       [](const Card& c) { EXPECT_EQ(c.title, "Tom & Jerry's day"); }},
      {"bytes that are not UTF-8 read as Latin-1", "<title>caf\xe9 \x80</title>",
       [](const Card& c) { EXPECT_EQ(c.title, "caf\u00e9 \u0080"); }},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh service, so no cached card from one case reaches the next.
    withService([&](fixture& f) -> Task<void> {
      f.sites.Page("site.example.com", "/p", c.head);
      auto card = co_await f.load("http://site.example.com/p");
      CO_ASSERT(card);
      SCOPED_TRACE(c.name);
      c.check(*card);
    });
  }
}

TEST(Page, ReadsNoFurtherThan128KiB) {
  withService([](fixture& f) -> Task<void> {
    std::string head;
    // Padding grows until it reaches at least 131072 bytes, so the meta appended after it lies
    // beyond what the reader takes.
    for (int i = 0; head.size() < 128 * 1024; ++i) {
      head += "<meta name=\"k" + std::to_string(i) + "\" content=\"padding padding padding\">";
    }
    f.sites.Page("big.example.com", "/", head + "<meta property=og:title content=Late>");
    f.sites.Page("big.example.com", "/early", "<meta property=og:title content=Early>" + head);
    auto late = co_await f.load("http://big.example.com/");
    auto early = co_await f.load("http://big.example.com/early");
    CO_ASSERT(late && early);
    // The late title was never read, so the card falls back to the host; the early one, before the
    // padding, is kept.
    EXPECT_EQ(late->title, "big.example.com");
    EXPECT_EQ(early->title, "Early");
  });
}

TEST(Page, OtherContentTypesGiveTheStartingCard) {
  withService([](fixture& f) -> Task<void> {
    Reply pdf;
    // The content type is reported lower-cased without its parameter, and the body is not parsed
    // even though it holds a title element.
    pdf.headers.Set("Content-Type", "Application/PDF; name=x");
    pdf.body = "%PDF-1.7 <title>not html</title>";
    f.sites.Serve("docs.example.com", "/files/report%20v2.pdf", pdf);
    Reply bare;
    bare.body = "<title>no type</title>";
    f.sites.Serve("docs.example.com", "/dir/", bare);
    auto card = co_await f.load("http://docs.example.com/files/report%20v2.pdf");
    CO_ASSERT(card);
    // The title is the last path segment, percent-decoded.
    EXPECT_EQ(card->title, "report v2.pdf");
    EXPECT_EQ(card->contentType, "application/pdf");
    EXPECT_EQ(card->description, "");
    // With no Content-Type the card reports application/octet-stream. Despite the repeated
    // trailing slashes, the title is the last non-empty segment.
    auto dir = co_await f.load("http://docs.example.com/dir///");
    CO_ASSERT(dir);
    EXPECT_EQ(dir->title, "dir");
    EXPECT_EQ(dir->contentType, "application/octet-stream");
  });
}

TEST(Page, YouTubePagesCountViews) {
  withService([](fixture& f) -> Task<void> {
    f.sites.Page("www.youtube.com", "/channel/x",
                 "<meta name=description content='A channel'><meta itemprop=interactionCount "
                 "content=1234567>");
    auto card = co_await f.load("http://www.youtube.com/channel/x");
    CO_ASSERT(card);
    EXPECT_EQ(card->site, "YouTube");
    EXPECT_EQ(card->views, 1234567);
    // The view count from interactionCount is formatted and put before the page description; the
    // ttl is 600 for this host.
    EXPECT_EQ(card->description, "1,234,567 views · A channel");
    EXPECT_EQ(card->ttl, 600);
  });
}

TEST(Page, RedirectsAreJudgedLikeTheFirstAddress) {
  struct redirectCase {
    std::string name;
    int hops;
    std::string last;  // where the last hop points
    std::string error;
  };
  const std::vector<redirectCase> cases = {
      {"five hops", 5, "/end", ""},
      {"a sixth hop", 6, "/end", "too many redirects"},
      {"to a private address", 1, "http://127.0.0.1/admin", "private address"},
      {"to a private name", 1, "http://metadata.google.internal/", "non-public hostname"},
      {"to a non-default port", 1, "http://site.example.com:8080/", "non-default port"},
      {"to another scheme", 1, "file:///etc/passwd", "invalid public URL"},
  };
  for (const auto& c : cases) {
    withService([&](fixture& f) -> Task<void> {
      SCOPED_TRACE(c.name);
      for (int i = 0; i < c.hops; ++i) {
        // Hop i points to hop i+1, and the last one points to c.last. With five hops, hop4 leads
        // to /end; with six, hop5 is the sixth redirect and is refused.
        const std::string next = i + 1 == c.hops ? c.last : "/hop" + std::to_string(i + 1);
        f.sites.Serve("site.example.com", "/hop" + std::to_string(i), Reply::Redirect(302, next));
      }
      f.sites.Page("site.example.com", "/end", "<title>End</title>");
      auto card = co_await f.load("http://site.example.com/hop0");
      if (c.error.empty()) {
        CO_ASSERT(card);
        EXPECT_EQ(card->title, "End");
      } else {
        CO_ASSERT(!card);
        // Refusals carry a "fetch preview: " prefix and end with the reason, whichever hop they
        // came from.
        EXPECT_TRUE(card.error().Text().ends_with(": " + c.error)) << card.error().Text();
        EXPECT_TRUE(card.error().Text().starts_with("fetch preview: ")) << card.error().Text();
      }
      // Even when a redirect is refused, no address dialed during the load was private.
      for (const auto& e : f.sites.Dials()) EXPECT_TRUE(net::PublicAddress(e.address()));
    });
  }
}

TEST(Page, NamesAnsweringAPrivateAddressAreNeverConnected) {
  withService([](fixture& f) -> Task<void> {
    // The name resolves to one public and one loopback address; the whole name is refused rather
    // than trying the public one, so no connection is made at all.
    f.sites.Resolve("rebind.example.com", {"93.184.216.34", "127.0.0.1"});
    f.sites.Page("rebind.example.com", "/", "<title>secret</title>");
    auto card = co_await f.load("http://rebind.example.com/");
    CO_ASSERT(!card);
    EXPECT_EQ(
        card.error().Text(),
        "fetch preview: GET http://rebind.example.com/: destination resolves to a private address");
    EXPECT_TRUE(f.sites.Dials().empty());
    EXPECT_EQ(f.sites.Connections(), 0u);
  });
}

TEST(LoadFor, UpstreamErrorsAreCachedForAMinuteCancellationsNot) {
  withService([](fixture& f) -> Task<void> {
    f.sites.Serve("down.example.com", "/", Reply::Text(503, "busy"));
    auto first = co_await f.load("http://down.example.com/");
    CO_ASSERT(!first);
    // A 503 is reported as an unavailable upstream, and the second load is answered from the
    // cached error without a new request.
    EXPECT_EQ(first.error().Text(), "upstream preview unavailable");
    auto again = co_await f.load("http://down.example.com/");
    CO_ASSERT(!again);
    EXPECT_EQ(f.sites.Requests("down.example.com"), 1u);
    // After 61 seconds the cached error has expired and the host is asked again.
    f.clock.Advance(61s);
    (void)co_await f.load("http://down.example.com/");
    EXPECT_EQ(f.sites.Requests("down.example.com"), 2u);

    // A caller that gives up leaves nothing behind.
    Reply slow = html("<title>slow</title>");
    // The reply stalls before its headers, so only the 50 ms deadline ends the load.
    slow.stall = Reply::Stall::kBeforeHeaders;
    f.sites.Serve("slow.example.com", "/", slow);
    core::Scope gone = f.scope.WithTimeout(50ms);
    auto abandoned = co_await f.svc->LoadFor(gone, "http://slow.example.com/", "a");
    CO_ASSERT(!abandoned);
    EXPECT_TRUE(abandoned.error().Is(core::ErrDeadlineExceeded)) << abandoned.error().Text();
    core::Scope again2 = f.scope.WithTimeout(50ms);
    (void)co_await f.svc->LoadFor(again2, "http://slow.example.com/", "a");
    // The second attempt reaches the host again, showing the deadline failure was not cached.
    EXPECT_EQ(f.sites.Requests("slow.example.com"), 2u);
  });
}

TEST(LoadFor, CardLifetimeFollowsItsTTLWithinBounds) {
  // ttl 300 (an mp4 video) lives 5 minutes; ttl 86400 a day.
  withService([](fixture& f) -> Task<void> {
    f.sites.Page("v.example.com", "/", "<meta property=og:video content=/a.mp4>");
    f.sites.Page("d.example.com", "/", "<title>day</title>");
    for (auto u : {"http://v.example.com/", "http://d.example.com/"}) CO_ASSERT(co_await f.load(u));
    f.clock.Advance(299s);
    for (auto u : {"http://v.example.com/", "http://d.example.com/"}) CO_ASSERT(co_await f.load(u));
    // At 299 seconds the video card is still cached.
    EXPECT_EQ(f.sites.Requests("v.example.com"), 1u);
    f.clock.Advance(2s);
    for (auto u : {"http://v.example.com/", "http://d.example.com/"}) CO_ASSERT(co_await f.load(u));
    // At 301 seconds the video card has expired and is fetched again, while the day-long card is
    // still cached.
    EXPECT_EQ(f.sites.Requests("v.example.com"), 2u);
    EXPECT_EQ(f.sites.Requests("d.example.com"), 1u);
    f.clock.Advance(24h);
    CO_ASSERT(co_await f.load("http://d.example.com/"));
    // After another 24 hours the day-long card expires too.
    EXPECT_EQ(f.sites.Requests("d.example.com"), 2u);
  });
}

TEST(LoadFor, ThirtyLookupsPerCallerAMinuteCachedAnswersFree) {
  withService([](fixture& f) -> Task<void> {
    f.sites.Serve("rate.example.com", "/", html("<title>t</title>"));
    for (int i = 0; i < 30; ++i) {
      // Each query string is a distinct address, so these are 30 fetches; the immediate repeat is
      // served from cache and is not counted.
      auto c = co_await f.load("http://rate.example.com/?" + std::to_string(i), "caller");
      CO_ASSERT(c);
      CO_ASSERT(co_await f.load("http://rate.example.com/?" + std::to_string(i), "caller"));
    }
    auto over = co_await f.load("http://rate.example.com/?x", "caller");
    CO_ASSERT(!over);
    // The 31st distinct lookup in the minute is refused for this caller only; another caller still
    // gets the same address.
    EXPECT_EQ(over.error().Text(), "preview lookup rate reached");
    CO_ASSERT(co_await f.load("http://rate.example.com/?x", "another"));
    f.clock.Advance(60s);
    // After 60 seconds the caller's allowance is back.
    CO_ASSERT(co_await f.load("http://rate.example.com/?y", "caller"));
  });
}

TEST(LoadFor, EightFetchesAtOnceSharedByAddress) {
  RunLoop([](Executor ex) -> Task<void> {
    fixture f(ex);
    gate g(ex);
    f.sites.ServeAsync("hold.example.com", "/", g.handler(html("<title>held</title>")));
    // There are ten slots, but only indexes 0 to 8 are filled by spawned tasks; the tenth lookup
    // runs directly below.
    std::vector<std::optional<core::Result<Card>>> results(10);
    core::TaskGroup tasks(f.scope);
    auto start = [&](int i, std::string url) {
      tasks.Spawn(
          [](fixture& f, std::optional<core::Result<Card>>& out, std::string url) -> Task<void> {
            out = co_await f.load(url, "c");
          }(f, results[i], std::move(url)));
    };
    for (int i = 0; i < 8; ++i) start(i, "http://hold.example.com/?" + std::to_string(i));
    start(8, "http://hold.example.com/?0");  // shares the first fetch
    while (g.arrived < 8) co_await testing::Yield();
    auto ninth = co_await f.load("http://hold.example.com/?9", "c");
    CO_ASSERT(!ninth);
    // A new address finds all eight fetches busy and is refused at once, without waiting.
    EXPECT_EQ(ninth.error().Text(), "preview capacity reached");
    g.Open();
    co_await tasks.Wait();
    for (int i = 0; i < 9; ++i) {
      CO_ASSERT(results[i] && *results[i]);
      EXPECT_EQ((*results[i])->title, "held");
    }
    // Nine results came from eight requests, because the repeated address joined the first fetch.
    EXPECT_EQ(f.sites.Requests("hold.example.com"), 8u);
    // The fixture is closed explicitly, because this test does not run inside withService.
    co_await f.close();
  });
}

TEST(LoadFor, WaitersOfAnAbandonedFetchGetItsCancellation) {
  RunLoop([](Executor ex) -> Task<void> {
    fixture f(ex);
    gate g(ex);
    f.sites.ServeAsync("share.example.com", "/", g.handler(html("<title>shared</title>")));
    // The first caller runs under a child scope, so only it can be cancelled while the waiter
    // keeps the parent scope.
    core::Scope first = f.scope.Child();
    std::optional<core::Result<Card>> firstResult, waiterResult;
    core::TaskGroup tasks(f.scope);
    tasks.Spawn(
        [](Service& s, core::Scope scope, std::optional<core::Result<Card>>& out) -> Task<void> {
          out = co_await s.LoadFor(scope, "http://share.example.com/", "a");
        }(*f.svc, first, firstResult));
    while (g.arrived < 1) co_await testing::Yield();
    tasks.Spawn(
        [](Service& s, core::Scope scope, std::optional<core::Result<Card>>& out) -> Task<void> {
          out = co_await s.LoadFor(scope, "http://share.example.com/", "b");
        }(*f.svc, f.scope, waiterResult));
    // One yield lets the second task join the shared fetch before the first caller is cancelled.
    co_await testing::Yield();
    first.Cancel();
    co_await tasks.Wait();
    CO_ASSERT(firstResult && !*firstResult && waiterResult && !*waiterResult);
    // Cancelling the caller that started the fetch ends it for the waiter too, which gets
    // ErrCanceled rather than a card.
    EXPECT_TRUE(waiterResult->error().Is(core::ErrCanceled)) << waiterResult->error().Text();
    g.Open();
    // The shared fetch's cancellation was not cached, so a new caller fetches the page afresh once
    // the gate is open.
    auto fresh = co_await f.load("http://share.example.com/", "c");
    CO_ASSERT(fresh);
    EXPECT_EQ(fresh->title, "shared");
    co_await f.close();
  });
}

}  // namespace
}  // namespace murlow::preview
