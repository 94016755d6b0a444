/*
 * Tests the site-specific providers of the preview service. Each test serves canned API replies on
 * fake hosts, loads a page address with f.load, and checks the card fields built from those
 * replies. Where a provider does not take an address, or its API answer does not match the
 * request, the host also serves a plain HTML page, and that page's title on the card shows the
 * generic page reader was used. Twitch clip and video lookups go through the Config's PublicRead
 * hook instead of fake HTTP. The Nitter tests check mirror choice and, with the manual clock, how
 * long the choice is cached.
 */
#include <gtest/gtest.h>

#include "preview/fixture.hpp"
#include "preview/internal.hpp"

namespace murlow::preview {
namespace {

using namespace std::chrono_literals;
using testing::AtomEntry;
using testing::FxTweet;
using testing::ProviderEndpoints;
using testing::Reply;

// Wraps the given markup in a head element and marks it text/html, so the generic reader takes the
// card's title or meta fields from it; tests use its title as the marker of a fallback to page
// reading.
Reply page(std::string head) {
  Reply r;
  r.headers.Set("Content-Type", "text/html");
  r.body = "<html><head>" + head + "</head></html>";
  return r;
}

// A Helix reader answering `answers` by path; anything else fails.
HelixReader helix(std::map<std::string, std::string> answers) {
  // The map is captured by value, so the reader outlives the helix call. Lookup is by exact path
  // including the query, so any other id spelling or parameter order gets the error.
  return [answers](const core::Scope&, std::string path) -> Task<core::Result<std::string>> {
    auto it = answers.find(path);
    if (it == answers.end()) co_return core::Error("not found");
    co_return it->second;
  };
}

TEST(Providers, TwitchChannelsClipsAndWhatTheyLeaveToThePage) {
  // ProviderEndpoints points the providers at the fake sites; only PublicRead is replaced here, so
  // channel data still comes over fake HTTP.
  Config cfg = ProviderEndpoints();
  // The "Other" clip answers with a record whose id differs from the one asked for, which the loop
  // at the end expects to be rejected; the video's duration is a ready-made string, unlike the
  // clip's number of seconds.
  cfg.PublicRead = helix({
      {"/clips?id=Funny-Clip_1",
       R"({"data":[{"id":"Funny-Clip_1","title":" Big  play ","broadcaster_name":"Streamer","creator_name":"fan",)"
       R"("view_count":1234,"duration":90,"created_at":"2026-03-04T05:06:07.5+01:00",)"
       R"("thumbnail_url":"https://clips-media.example.com/t-%{width}x%{height}.jpg"}]})"},
      {"/clips?id=Other", R"({"data":[{"id":"NotOther","title":"x"}]})"},
      {"/videos?id=123",
       R"({"data":[{"id":"123","title":"Stream","user_name":"Streamer","view_count":0,"duration":"3h2m1s"}]})"},
  });
  withService(
      [](fixture& f) -> Task<void> {
        // The channel record has a negative viewersCount, which the card shows as 0 viewers. The
        // FOLLOWERS key is upper case and still yields the follower count.
        f.sites.Serve(
            "api.ivr.fi", "/v2/twitch/user",
            Reply::Json(
                200,
                R"([{"login":"streamer","displayName":"Streamer","bio":"Hi there",)"
                R"("logo":"https://cdn.example.com/logo.png","createdAt":"2015-06-07T08:09:10Z",)"
                R"("FOLLOWERS":12345,"stream":{"title":"Live now","viewersCount":-3,)"
                R"("game":{"displayName":"Chess"}},"roles":{"isAffiliate":true}}])"));
        f.sites.Serve("www.twitch.tv", "/", page("<title>Twitch page</title>"));
        f.sites.Serve("clips.twitch.tv", "/", page("<title>Clip page</title>"));

        // The address spells the channel with a capital, the login is lower case, and the title
        // comes from displayName. The description joins bio, live state, viewers, stream title,
        // game, followers with thousands separators, the affiliate role and the join day without
        // its time, in that order, with " · " between them.
        auto channel = co_await f.load("https://www.twitch.tv/Streamer");
        CO_ASSERT(channel);
        EXPECT_EQ(channel->title, "Streamer");
        EXPECT_EQ(channel->site, "Twitch");
        EXPECT_EQ(channel->description,
                  "Hi there · live · 0 viewers · Live now · Chess · 12,345 followers · affiliate · "
                  "joined 2015-06-07");
        EXPECT_EQ(channel->image, "https://cdn.example.com/logo.png");
        // Channel cards get a ttl of 300 seconds, shorter than the day that plain pages get in the
        // service tests.
        EXPECT_EQ(channel->ttl, 300);

        auto clip = co_await f.load("https://clips.twitch.tv/Funny-Clip_1");
        CO_ASSERT(clip);
        // The title is trimmed and its inner run of spaces collapsed to one.
        EXPECT_EQ(clip->title, "Big play");
        EXPECT_EQ(clip->site, "Twitch clip");
        // A duration of 90 seconds is shown as 1m30s, and 1234 views as 1,234.
        EXPECT_EQ(clip->description, "Streamer · 1,234 views · 1m30s");
        // The creation time at +01:00 with half a second is converted to UTC and cut to whole
        // seconds: 05:06:07.5+01:00 becomes 04:06:07Z.
        EXPECT_EQ(clip->published, "2026-03-04T04:06:07Z");
        // The width and height placeholders in the thumbnail address are filled with 640 and 360.
        EXPECT_EQ(clip->image, "https://clips-media.example.com/t-640x360.jpg");
        // creator_name becomes the author with a "clipped by" prefix.
        EXPECT_EQ(clip->author, "clipped by fan");

        auto vod = co_await f.load("https://www.twitch.tv/videos/123");
        CO_ASSERT(vod);
        // The video's duration string is used as given, and zero views are still listed.
        EXPECT_EQ(vod->description, "Streamer · 0 views · 3h2m1s");

        // A non-channel path on the main site and a clip whose answer names another id both fall
        // through to the served page, so each card carries that page's title.
        for (auto [url, title] : {std::pair{"https://www.twitch.tv/settings", "Twitch page"},
                                  std::pair{"https://clips.twitch.tv/Other", "Clip page"}}) {
          auto c = co_await f.load(url);
          CO_ASSERT(c);
          EXPECT_EQ(c->title, title) << url;
        }
      },
      cfg);
}

TEST(Providers, YouTubeVideosByIDWithViewsFromTheWatchPage) {
  withService(
      [](fixture& f) -> Task<void> {
        // The request is checked to carry only the rebuilt watch address with the bare video id:
        // the music subdomain and the t parameter of the loaded address do not reach oEmbed.
        f.sites.Serve("www.youtube.com", "/oembed", [](const testing::ScriptRequest& r) {
          EXPECT_EQ(r.query,
                    "format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ");
          return Reply::Json(
              200, R"({"type":"video","provider_name":"YouTube","title":"A song",)"
                   R"("author_name":"Singer","thumbnail_url":"https://i.ytimg.com/vi/x/hq.jpg"})");
        });
        // The watch page supplies the view count and upload day that oEmbed lacks; they become
        // views and published.
        f.sites.Serve("www.youtube.com", "/watch",
                      page("<meta itemprop=interactionCount content=4321>"
                           "<meta itemprop=uploadDate content=2009-10-25>"));
        f.sites.Serve("music.youtube.com", "/watch", page("<title>Music page</title>"));
        auto video = co_await f.load("https://music.youtube.com/watch?v=dQw4w9WgXcQ&t=1");
        CO_ASSERT(video);
        EXPECT_EQ(video->title, "A song");
        // The author gets a "by" prefix and is followed by the formatted view count.
        EXPECT_EQ(video->description, "by Singer · 4,321 views");
        EXPECT_EQ(video->views, 4321);
        EXPECT_EQ(video->published, "2009-10-25");
        EXPECT_EQ(video->image, "https://i.ytimg.com/vi/x/hq.jpg");
        // An id one character shorter is not taken as a video, so the music page is read as a
        // plain page.
        auto shortID = co_await f.load("https://music.youtube.com/watch?v=dQw4w9WgXc");
        CO_ASSERT(shortID);
        EXPECT_EQ(shortID->title, "Music page");
      },
      ProviderEndpoints());
}

TEST(Providers, RepositoriesOfGitHubAndGitea) {
  withService(
      [](fixture& f) -> Task<void> {
        // The request path keeps the owner and repository case from the address and drops the
        // trailing issues segment. The handler also checks that the API version and User-Agent
        // headers are sent.
        f.sites.Serve("api.github.com", "/repos/Owner/tool", [](const testing::ScriptRequest& r) {
          EXPECT_EQ(r.headers.Get("X-GitHub-Api-Version"), "2022-11-28");
          EXPECT_EQ(r.headers.Get("User-Agent"),
                    "murlow-preview/1.0 (+https://murlow.example.com)");
          return Reply::Json(
              200, R"({"full_name":"owner/Tool","description":"A  tool","stargazers_count":1,)"
                   R"("created_at":"2020-01-02T03:04:05Z","pushed_at":"2026-02-03T04:05:06Z",)"
                   R"("owner":{"avatar_url":"https://avatars.example.com/u/1"}})");
        });
        // The Gitea record has both star fields; the expected 2,500 shows that stars_count wins
        // over stargazers_count.
        f.sites.Serve(
            "gitea.com", "/api/v1/repos/org/app",
            Reply::Json(200, R"({"full_name":"org/app","stars_count":2500,"stargazers_count":1,)"
                             R"("updated_at":"2026-01-01T00:00:00Z"})"));
        f.sites.Serve("github.com", "/", page("<title>GitHub page</title>"));
        auto gh = co_await f.load("https://github.com/Owner/tool/issues");
        CO_ASSERT(gh);
        // The title comes from full_name in the reply, not from the address.
        EXPECT_EQ(gh->title, "owner/Tool");
        EXPECT_EQ(gh->site, "GitHub");
        // The double space in the description collapses. One star is singular. Creation and push
        // times are cut to the day as "started" and "updated".
        EXPECT_EQ(gh->description, "A tool · 1 star · started 2020-01-02 · updated 2026-02-03");
        EXPECT_EQ(gh->image, "https://avatars.example.com/u/1");
        auto gt = co_await f.load("https://gitea.com/org/app");
        CO_ASSERT(gt);
        EXPECT_EQ(gt->site, "Gitea");
        // With no description or creation time, only the plural star count and the updated day
        // remain.
        EXPECT_EQ(gt->description, "2,500 stars · updated 2026-01-01");
        // A user page, a marketplace section and an owner starting with a dot produce no
        // repository card; each falls back to the served GitHub page.
        for (auto url : {"https://github.com/someone", "https://github.com/marketplace/actions",
                         "https://github.com/.hidden/x"}) {
          auto c = co_await f.load(url);
          CO_ASSERT(c);
          EXPECT_EQ(c->title, "GitHub page") << url;
        }
      },
      ProviderEndpoints());
}

TEST(Providers, HackerNewsAndWikipedia) {
  withService(
      [](fixture& f) -> Task<void> {
        f.sites.Serve(
            "hacker-news.firebaseio.com", "/v0/item/8863.json",
            Reply::Json(200, R"({"id":8863,"title":"My &quot;YC&quot; app","by":"dhouston",)"
                             R"("url":"http://www.getdropbox.com/u/2/screencast.html","score":111,)"
                             R"("descendants":71,"time":1175714200})"));
        // An item flagged dead is not used, so the card falls back to the discussion page.
        f.sites.Serve("hacker-news.firebaseio.com", "/v0/item/9.json",
                      Reply::Json(200, R"({"id":9,"title":"gone","dead":true})"));
        f.sites.Serve("news.ycombinator.com", "/item", page("<title>HN page</title>"));
        // The summary request percent-encodes the plus signs of the article name, and the card's
        // url is the desktop page address from content_urls.
        f.sites.Serve(
            "en.wikipedia.org", "/api/rest_v1/page/summary/C%2B%2B",
            Reply::Json(
                200,
                R"({"type":"standard","title":"C++","extract":"A language.",)"
                R"("thumbnail":{"source":"https://upload.example.org/c.png"},)"
                R"("content_urls":{"desktop":{"page":"https://en.wikipedia.org/wiki/C%2B%2B"}}})"));
        auto hn = co_await f.load("https://news.ycombinator.com/item?id=8863");
        CO_ASSERT(hn);
        EXPECT_EQ(hn->title, R"(My "YC" app)");
        EXPECT_EQ(hn->description, "111 points · 71 comments · getdropbox.com");
        EXPECT_EQ(hn->published, "2007-04-04T19:16:40Z");
        EXPECT_EQ(hn->icon, "https://news.ycombinator.com/y18.svg");
        auto dead = co_await f.load("https://news.ycombinator.com/item?id=9");
        CO_ASSERT(dead);
        EXPECT_EQ(dead->title, "HN page");
        auto wiki = co_await f.load("https://en.wikipedia.org/wiki/C++");
        CO_ASSERT(wiki);
        EXPECT_EQ(wiki->title, "C++");
        EXPECT_EQ(wiki->url, "https://en.wikipedia.org/wiki/C%2B%2B");
        EXPECT_EQ(wiki->image, "https://upload.example.org/c.png");
        EXPECT_EQ(wiki->site, "Wikipedia");
      },
      ProviderEndpoints());
}

TEST(Providers, RedditPostsShortLinksAndCollections) {
  withService(
      [](fixture& f) -> Task<void> {
        const std::string canonical = "https://www.reddit.com/r/cpp/comments/abc123/a_title/";
        // The short link is read through the post's comments feed keyed by the id. The entry's
        // link becomes the card url.
        f.sites.Serve("www.reddit.com", "/comments/abc123.rss",
                      Reply::Text(200, testing::AtomFeed("feed", "",
                                                         {{.id = "t3_abc123",
                                                           .title = "A title",
                                                           .content = "<div><p>Body &amp; text</p>"
                                                                      "<script>bad()</script>"
                                                                      "<img src=\"/img.png\"></div>"
                                                                      "submitted by /u/someone",
                                                           .published = "2026-01-02T03:04:05+00:00",
                                                           .author = "/u/someone",
                                                           .link = canonical}})));
        // The feed title becomes the card title, and its subtitle plus entry titles form the
        // description.
        f.sites.Serve(
            "www.reddit.com", "/r/cpp.rss",
            Reply::Text(200, testing::AtomFeed("C++", "Discussions",
                                               {{.id = "1", .title = "One", .content = ""},
                                                {.id = "2", .title = "Two", .content = ""}})));
        auto post = co_await f.load("https://redd.it/abc123");
        CO_ASSERT(post);
        EXPECT_EQ(post->url, canonical);
        EXPECT_EQ(post->title, "A title");
        // Of the entry content, only the paragraph text remains: the script, the image and the
        // trailing submitted-by line are dropped, and the entity is decoded.
        EXPECT_EQ(post->description, "Body & text");
        // The relative image source is resolved against the short-link host.
        EXPECT_EQ(post->image, "https://redd.it/img.png");
        // The leading slash of the feed author is dropped, and the published offset +00:00 is
        // written as Z.
        EXPECT_EQ(post->author, "u/someone");
        EXPECT_EQ(post->published, "2026-01-02T03:04:05Z");
        auto sub = co_await f.load("https://old.reddit.com/r/cpp/");
        CO_ASSERT(sub);
        EXPECT_EQ(sub->title, "C++");
        // The subtitle comes first, then each entry title, joined with " · ".
        EXPECT_EQ(sub->description, "Discussions · One · Two");
        // The url stays the loaded old-site address, not one from the feed.
        EXPECT_EQ(sub->url, "https://old.reddit.com/r/cpp/");
      },
      ProviderEndpoints());
}

TEST(Providers, SocialPostsKeepOnlyTheirOwnMedia) {
  // The second photo is on a host outside the platform media host and must be dropped; the alt
  // text has a double space to collapse.
  const std::string photo =
      R"({"photos":[{"url":"https://pbs.twimg.com/media/a.jpg","altText":"a  cat"},)"
      R"({"url":"https://evil.example.com/b.jpg"}]})";
  // The first video is 8193 pixels wide and must be dropped. The second keeps its URL, but its
  // thumbnail uses plain http and is cleared.
  const std::string wide =
      R"({"videos":[{"url":"https://video.twimg.com/v/1.mp4","thumbnail_url":"https://pbs.twimg.com/t.jpg",)"
      R"("type":"video","width":8193,"height":100},{"url":"https://video.twimg.com/v/2.mp4",)"
      R"("thumbnail_url":"http://pbs.twimg.com/t.jpg","type":"gif","width":640,"height":360}]})";
  withService(
      [&](fixture& f) -> Task<void> {
        f.sites.Serve("api.fxtwitter.com", "/status/1",
                      Reply::Json(200, FxTweet("1", "cat_pics", "", photo)));
        // A text of only spaces and no media leaves nothing to show.
        f.sites.Serve("api.fxtwitter.com", "/status/2",
                      Reply::Json(200, FxTweet("2", "nobody", "  ")));
        f.sites.Serve("api.fxtwitter.com", "/status/3",
                      Reply::Json(200, FxTweet("3", "movies", "clip", wide)));
        // Status 4 answers with a post whose id is 5, so the answer does not match the request.
        f.sites.Serve("api.fxtwitter.com", "/status/4",
                      Reply::Json(200, FxTweet("5", "liar", "x")));
        auto photoOnly = co_await f.load("https://x.com/cat_pics/status/1");
        CO_ASSERT(photoOnly && photoOnly->social);
        // The title is the handle with an at sign, and the card image is the first kept photo.
        EXPECT_EQ(photoOnly->title, "@cat_pics");
        EXPECT_EQ(photoOnly->image, "https://pbs.twimg.com/media/a.jpg");
        CO_ASSERT(photoOnly->social->photos.size() == 1);
        EXPECT_EQ(photoOnly->social->photos[0].alt, "a cat");
        EXPECT_EQ(photoOnly->published, "2026-01-01T00:00:00Z");
        auto empty = co_await f.load("https://twitter.com/nobody/status/2");
        CO_ASSERT(!empty);
        EXPECT_EQ(empty.error().Text(), "empty social preview");
        // The mobile subdomain and the trailing video segment still lead to status 3.
        auto video = co_await f.load("https://mobile.x.com/movies/status/3/video/1");
        CO_ASSERT(video && video->social);
        CO_ASSERT(video->social->videos.size() == 1);
        EXPECT_EQ(video->social->videos[0].url, "https://video.twimg.com/v/2.mp4");
        EXPECT_EQ(video->social->videos[0].thumb, "");
        auto other = co_await f.load("https://x.com/liar/status/4");
        CO_ASSERT(!other);
        EXPECT_EQ(other.error().Text(), "invalid social preview");
        // The serialized card nests a social object: avatar, an empty quote, an empty photo list
        // and only the kept video, whose kind is taken from the type field.
        core::JsonWriter json;
        WriteCard(json, *video);
        EXPECT_NE(
            json.View().find(
                R"("social":{"avatar":"https://pbs.twimg.com/profile_images/1/a.jpg",)"
                R"("quote":"","photos":[],"videos":[{"url":"https://video.twimg.com/v/2.mp4",)"
                R"("thumb":"","kind":"gif","width":640,"height":360}]})"),
            std::string::npos)
            << json.View();
      },
      ProviderEndpoints());
}

TEST(Providers, ImgurFallsBackToTheImageAddress) {
  withService(
      [](fixture& f) -> Task<void> {
        // The page title is the site's generic one, so the card is built from the id alone.
        f.sites.Serve("imgur.com", "/", page("<title>Imgur: The magic of the Internet</title>"));
        auto img = co_await f.load("https://imgur.com/AbCdE12");
        CO_ASSERT(img);
        EXPECT_EQ(img->title, "Imgur image AbCdE12");
        // The image is a direct png address on the image host, formed from the id.
        EXPECT_EQ(img->image, "https://i.imgur.com/AbCdE12.png");
      },
      ProviderEndpoints());
}

TEST(Nitter, FastestHealthyMirrorThatAnswersLikeNitter) {
  withService(
      [](fixture& f) -> Task<void> {
        // Of five listed mirrors, c is marked down, d carries a query and one is a loopback
        // address. Latencies are written in mixed forms such as "Avg: 300ms" and "120 ms".
        f.sites.Serve("status.d420.de", "/",
                      Reply::Text(200, testing::NitterStatusPage({
                                           {"https://a.nitter.example.net/", true, "Avg: 300ms"},
                                           {"https://b.nitter.example.net", true, "120 ms"},
                                           {"https://c.nitter.example.net/", false, "5 ms"},
                                           {"https://d.nitter.example.net/?q=1", true, "1 ms"},
                                           {"https://127.0.0.1/", true, "2 ms"},
                                       })));
        // b is faster than a but its root page lacks the Nitter title, so a is chosen, with its
        // trailing slash dropped.
        f.sites.Serve("b.nitter.example.net", "/", Reply::Text(200, "welcome"));
        f.sites.Serve("a.nitter.example.net", "/", Reply::Text(200, "<title>Nitter</title>"));
        EXPECT_EQ(co_await f.svc->Nitter(f.scope), "https://a.nitter.example.net");
        // The mirror marked down is never contacted.
        EXPECT_EQ(f.sites.Requests("c.nitter.example.net"), 0u);
        EXPECT_EQ(co_await f.svc->Nitter(f.scope), "https://a.nitter.example.net");
        // The second call reuses the chosen mirror without fetching the status page again.
        EXPECT_EQ(f.sites.Requests("status.d420.de"), 1u);
      },
      ProviderEndpoints());
  withService(
      [](fixture& f) -> Task<void> {
        f.sites.Serve("status.d420.de", "/", Reply::Text(200, testing::NitterStatusPage({})));
        // An empty status page gives an empty answer, and that answer is cached as well.
        EXPECT_EQ(co_await f.svc->Nitter(f.scope), "");
        f.clock.Advance(59s);
        // At 59 seconds the empty answer is still served from cache, so no new status request is
        // made.
        EXPECT_EQ(co_await f.svc->Nitter(f.scope), "");
        EXPECT_EQ(f.sites.Requests("status.d420.de"), 1u);
        f.clock.Advance(2s);
        EXPECT_EQ(co_await f.svc->Nitter(f.scope), "");
        // At 61 seconds in total the cache has expired and the status page is fetched a second
        // time.
        EXPECT_EQ(f.sites.Requests("status.d420.de"), 2u);
      },
      ProviderEndpoints());
}

}  // namespace
}  // namespace murlow::preview
