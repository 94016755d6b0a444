// The service against the fake providers: one load's merged answer, failures of every kind
// named by source, last good data, shared fetches, refreshes and the cache's bounds.
#include "metadata/service.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/task_group.hpp"
#include "metadata/fixture.hpp"
#include "support/decode_body.hpp"

namespace murlow::metadata {
namespace {

using namespace testing;
using FP = FakeProviders;

// These must match the login and id the fake providers are set up with in serveAll.
constexpr std::string_view kChannel = "somechannel";
constexpr std::string_view kID = "12345";
// FakeHelix keys answers by the exact path and query, so this must be the text the service asks
// for.
const std::string kVodPath = "/videos?user_id=12345&type=archive&sort=time&first=1";

// Spawned tasks cannot return a value to the test, so each writes its result into out; out must
// outlive the task.
Task<void> loadInto(Service& svc, const core::Scope& scope, std::string channel,
                    std::optional<core::Result<Channel>>& out) {
  out = co_await svc.Load(scope, std::move(channel));
}

class LoadTest : public ServiceFixture {
 protected:
  // Every catalog holds emotes entries; Helix gets 50 generated global emotes plus Kappa, one
  // channel emote and one archive.
  void serveAll(FakeProviders& fake, std::size_t emotes = 300) {
    fake.ServeGlobals(emotes, 3);
    fake.ServeChannel({.login = std::string(kChannel), .id = std::string(kID), .emotes = emotes});
    auto twitchGlobal = ManyHelixEmotes("tg", 50);
    twitchGlobal.push_back({.id = "25", .name = "Kappa"});
    helix_.answers["/chat/emotes/global"] = HelixEmotes(twitchGlobal);
    helix_.answers["/chat/emotes?broadcaster_id=12345"] =
        HelixEmotes({{.id = "emotesv2_abc", .name = "someSub", .animated = true}});
    // The archive lasts 3h8m33s, which gives the end time asserted in the merge test.
    helix_.answers[kVodPath] = HelixVideos({{.id = "2000000001",
                                             .userID = "12345",
                                             .createdAt = "2025-12-31T20:00:00Z",
                                             .duration = "3h8m33s"}});
  }
};

// One load asks every source and returns no error labels when all of them answer.
TEST_F(LoadTest, MergesEveryProviderIntoOneAnswer) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    serveAll(fake);
    auto svc = make(fake);
    auto got = co_await svc->Load(root, std::string(kChannel));
    CO_ASSERT(got);
    EXPECT_EQ(got->errors, std::vector<std::string>{});
    const std::string body = ChannelBody(*got);
    const auto answer = boost::json::parse(body);

    // The eight sets come in this fixed order, each with its provider and scope.
    const std::vector<std::pair<std::string, std::size_t>> sets = {
        {"7TV global", 300},   {"BTTV global", 300}, {"FFZ global", 300},   {"7TV channel", 300},
        {"BTTV channel", 305}, {"FFZ channel", 300}, {"Twitch global", 51}, {"Twitch channel", 1}};
    std::size_t total = 0;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const auto& set = answer.at("emoteSets").at(i);
      EXPECT_EQ(std::string(set.at("provider").as_string()) + " " +
                    std::string(set.at("scope").as_string()),
                sets[i].first);
      EXPECT_EQ(set.at("emotes").as_object().size(), sets[i].second) << sets[i].first;
      total += sets[i].second;
    }
    // The merged emotes map has exactly as many codes as all sets together, so no code here
    // appears in two sets.
    EXPECT_EQ(answer.at("emotes").as_object().size(), total);

    const auto& emotes = answer.at("emotes");
    // The 7TV entry has this full shape: its 2x webp and static addresses, its source, and both
    // flags.
    EXPECT_EQ(
        emotes.at("sg0"),
        boost::json::parse(
            R"({"code":"sg0","url":"https://cdn.7tv.app/emote/01Gsg00000000/2x.webp","staticUrl":"https://cdn.7tv.app/emote/01Gsg00000000/2x_static.webp","source":"7TV","animated":true,"zeroWidth":true})"));
    EXPECT_EQ(emotes.at("bg7").at("animated"), true);  // a gif
    // The FFZ animated emote comes through a BTTV address but is labelled as FFZ, with its still
    // image from FFZ.
    EXPECT_EQ(emotes.at("somechannelF1").at("source"), "FFZ animated");
    EXPECT_EQ(emotes.at("somechannelF1").at("url"),
              "https://cdn.betterttv.net/frankerfacez_emote/1/2");
    EXPECT_EQ(emotes.at("somechannelF1").at("staticUrl"),
              boost::json::value(FfzEmoteImage(100001, 2)));
    EXPECT_EQ(emotes.at("someSub").at("url"),
              "https://static-cdn.jtvnw.net/emoticons/v2/emotesv2_abc/animated/dark/2.0");

    EXPECT_EQ(
        answer.at("sevenTV"),
        boost::json::parse(
            R"({"userID":"7tv-12345","channelSetID":"set-12345","globalSetID":"global-set"})"));
    EXPECT_EQ(answer.at("ffzRoleBadges").at("moderator").at("url"),
              "https://cdn.frankerfacez.com/room-badge/mod/somechannel/1");
    EXPECT_EQ(answer.at("ffzRoleBadges").at("vip").at("description"),
              "FFZ artwork for native Twitch vip badge");
    EXPECT_EQ(answer.at("broadcasterID"), "12345");
    // The channel's subscriber badge replaces the global one; other global sets stay.
    EXPECT_EQ(answer.at("badges").at("subscriber").at("0").at("url"),
              "https://static-cdn.jtvnw.net/badges/v1/somechannel-sub/2");
    EXPECT_EQ(answer.at("badges").at("g1").at("3").at("url"),
              boost::json::value(TwitchBadgeImage("g1", "3", 2)));
    EXPECT_EQ(answer.at("badges").as_object().size(), 3u + 3u + 1u);
    EXPECT_EQ(
        answer.at("stream"),
        boost::json::parse(
            R"({"uptime":"2 hours, 3 minutes","viewers":"1234","title":"Speedruns & <chat>","game":"Celeste"})"));
    EXPECT_NE(body.find(R"("title":"Speedruns \u0026 \u003cchat\u003e")"), std::string::npos);
    EXPECT_EQ(answer.at("emoteUse"),
              boost::json::parse(R"({"Kappa":15,"PogChamp":3,"somechannelB1":7})"));
    EXPECT_EQ(
        answer.at("lastVod"),
        boost::json::parse(
            R"({"start":"2025-12-31T20:00:00Z","end":"2025-12-31T23:08:33Z","url":"https://www.twitch.tv/videos/2000000001","title":"last stream"})"));
    EXPECT_EQ(answer.at("channel"), "somechannel");
    // The body always ends with a newline after the JSON.
    EXPECT_EQ(body.back(), '\n');
    co_await fake.Close();
  });
}

// The compressed answer joins the catalog parts as they were compressed once with the rest
// compressed for this answer: zlib reads it back as the plain answer in every state.
TEST_F(LoadTest, CompressedAnswersDecodeToThePlainAnswer) {
  // Four variants cover a full answer, one with no recording and errors that need escaping, one
  // with no broadcaster id or stream, and one with no catalogs.
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    serveAll(fake);
    auto svc = make(fake);
    auto got = co_await svc->Load(root, std::string(kChannel));
    CO_ASSERT(got);
    std::vector<Channel> states(4, *got);
    states[1].lastVod.reset();
    states[1].errors = {"7TV channel data", "a \"quoted\" <label>"};
    states[2].broadcasterID.clear();
    states[2].stream = {};
    states[3].catalogs.reset();
    for (const Channel& c : states) {
      const std::string plain = ChannelBody(c);
      EXPECT_NO_THROW((void)boost::json::parse(plain));
      // Gunzip of the compressed answer must equal the plain body byte for byte, whatever parts
      // are present.
      EXPECT_EQ(Gunzip(ChannelAnswer(c).Gzip(1)), plain);
    }
    co_await fake.Close();
  });
}

// Only the sources set up here answer; the others fail, and the test looks only at the merged
// emotes.
TEST_F(LoadTest, ChannelSetsWinOverGlobalOnesAndTwitchOverTheOthers) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    fake.Json(
        FP::kSevenTV, "/emote-sets/global",
        SevenSet("g", {{.id = "global1", .name = "Shared"}, {.id = "global2", .name = "Kappa"}}));
    fake.Json(FP::kIVR, "/user?login=somechannel",
              IvrUsers({{.id = "12345", .login = "somechannel"}}));
    fake.Json(FP::kSevenTV, "/users/twitch/12345",
              SevenUser("u", "s", {{.id = "channel1", .name = "Shared"}}));
    helix_.answers["/chat/emotes/global"] = HelixEmotes({{.id = "25", .name = "Kappa"}});
    auto svc = make(fake);
    auto got = co_await svc->Load(root, std::string(kChannel));
    CO_ASSERT(got);
    auto answer = parsed(*got);
    // "Shared" exists in the 7TV global and channel sets; the merged entry takes the channel one's
    // image.
    EXPECT_EQ(answer.at("emotes").at("Shared").at("url"),
              boost::json::value(SevenImage("channel1")));
    // Kappa is in both the 7TV global set and Twitch's, and the merged entry is Twitch's.
    EXPECT_EQ(answer.at("emotes").at("Kappa").at("source"), "Twitch");
    // Conflicts are settled only in the merged map: each set still lists every one of its own
    // entries.
    EXPECT_EQ(setEmotes(answer, 0).size(), 2u);  // the global set keeps its own
    co_await fake.Close();
  });
}

// Load still succeeds when no source answers, and lists a label for each failed source.
TEST_F(LoadTest, EveryProviderUnreachableAnswersEmptySetsAndEveryLabel) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    // Closing first means every provider request fails to connect.
    co_await fake.Close();  // nothing listens at its addresses any more
    helix_.answers["/chat/emotes/global"] = core::Error("public API unavailable");
    helix_.answers["/users?login=somechannel"] = core::Error("public API unavailable");
    auto svc = make(fake);
    auto got = co_await svc->Load(root, "somechannel");
    CO_ASSERT(got);
    // The labels come in byte order, uppercase before lowercase.
    EXPECT_EQ(got->errors,
              (std::vector<std::string>{
                  "7TV global", "BTTV global", "FFZ channel", "FFZ global", "StreamElements usage",
                  "Twitch global emotes", "Twitch user", "badges global", "stream category",
                  "stream title", "stream uptime", "stream viewers", "user"}));
    auto answer = parsed(*got);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(setEmotes(answer, i).empty());
    const std::vector<std::string> maps = {"emotes", "badges", "emoteUse"};
    for (const std::string& key : maps) EXPECT_TRUE(answer.at(key).as_object().empty()) << key;
    EXPECT_EQ(answer.at("stream"),
              boost::json::parse(R"({"uptime":"","viewers":"","title":"","game":""})"));
    // Parts that need data from a source are left out rather than written empty.
    const std::vector<std::string> absent = {"sevenTV", "ffzRoleBadges", "broadcasterID",
                                             "lastVod"};
    for (const std::string& key : absent) EXPECT_FALSE(answer.as_object().contains(key)) << key;
  });
}

// An empty StreamElements endpoint and a service made without a Helix reader mean those sources
// are skipped without an error label.
TEST_F(LoadTest, WithoutStreamElementsOrHelixThoseSourcesAreNotAsked) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    serveAll(fake);
    Config cfg{.Endpoint = endpointsOf(fake), .Clock = clock_.clock()};
    // Clearing the endpoint is what turns StreamElements off; cfg gets no PublicRead, so Helix is
    // off too.
    cfg.Endpoint.StreamElements.clear();
    auto svc = Service::New(std::move(cfg));
    CO_ASSERT(svc);
    auto got = co_await (*svc)->Load(root, "somechannel");
    CO_ASSERT(got);
    EXPECT_EQ(got->errors, std::vector<std::string>{});
    EXPECT_EQ(fake.Count(FP::kStreamElements, "/somechannel/stats"), 0u);
    EXPECT_TRUE(parsed(*got).at("emoteUse").as_object().empty());
    // No Helix path was asked at all.
    EXPECT_TRUE(helix_.calls.empty());
    co_await fake.Close();
  });
}

// A failed fetch keeps serving the last good bytes and is not tried again for 30 seconds.
TEST_F(LoadTest, AFailureKeepsLastGoodDataAndWaitsThirtySeconds) {
  // The first load fetches the 7TV global set once.
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    serveAll(fake);
    auto svc = make(fake);
    CO_ASSERT(co_await svc->Load(root, "somechannel"));
    // Eleven minutes move past the point where the first answer is reused, so the next load
    // fetches again.
    clock_.Advance(11min);
    fake.Answer(FP::kSevenTV, "/emote-sets/global", Reply::Text(503, "down\n"));
    // Each step is a clock advance and the total fetch count expected after the load: the fetch at
    // 0s fails, 29s later there is no new attempt, and 31s after the failure it is tried again.
    const std::vector<std::pair<std::chrono::seconds, std::size_t>> steps = {
        {0s, 2}, {29s, 2}, {2s, 3}};
    for (auto [step, fetches] : steps) {
      clock_.Advance(step);
      auto got = co_await svc->Load(root, "somechannel");
      CO_ASSERT(got);
      // Each failed fetch is reported, yet the set still serves the 300 emotes from the last good
      // answer.
      EXPECT_EQ(got->errors, std::vector<std::string>{"7TV global"});
      EXPECT_EQ(setEmotes(parsed(*got), 0).size(), 300u);
      EXPECT_EQ(fake.Count(FP::kSevenTV, "/emote-sets/global"), fetches);
    }
    co_await fake.Close();
  });
}

// Loads running at the same time share fetches: the two loads of the same channel and the global
// catalogs each cause one request per address.
TEST_F(LoadTest, ConcurrentLoadsMakeOneRequestPerAddress) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    serveAll(fake);
    auto svc = make(fake);
    // Held requests get no reply until Release, so the loads stay in flight.
    fake.Hold();
    std::optional<core::Result<Channel>> a, b, c;
    core::TaskGroup loads(root);
    loads.Spawn(loadInto(*svc, root, "somechannel", a));
    loads.Spawn(loadInto(*svc, root, "somechannel", b));
    loads.Spawn(loadInto(*svc, root, "otherchannel", c));
    // Waiting for the held requests and then yielding 20 more turns gives any request beyond the
    // permits time to show up.
    co_await fake.Held(kProviderRequests);
    co_await Yield(20);
    // A slow provider holds no more than the permits allow.
    EXPECT_EQ(fake.Total(), kProviderRequests);
    EXPECT_EQ(svc->Stats().running, kProviderRequests);
    fake.Release();
    co_await loads.Wait();
    // Each optional must hold a successful result.
    CO_ASSERT(a && *a && b && *b && c && *c);
    EXPECT_EQ(ChannelBody(**a), ChannelBody(**b));
    std::map<std::string, int> seen;
    // Every address was requested exactly once across all three loads.
    for (const auto& r : fake.Requests()) ++seen[r.target];
    for (const auto& [target, n] : seen) EXPECT_EQ(n, 1) << target;
    EXPECT_EQ(seen.count(std::string(FP::kSevenTV) + "/emote-sets/global"), 1u);
    EXPECT_EQ(svc->Stats().peakRunning, kProviderRequests);
    // The two loads of the same channel share one built answer.
    EXPECT_EQ(svc->Stats().built, 2u);  // one answer built per channel
    co_await fake.Close();
  });
}

// Refresh with only BTTV fetches BTTV's global and channel catalogs again, but no sooner than 30
// seconds after that source's previous fetch.
TEST_F(LoadTest, RefreshFetchesItsProvidersAgainAtMostEveryThirtySeconds) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    serveAll(fake);
    auto svc = make(fake);
    CO_ASSERT(co_await svc->Load(root, "somechannel"));
    const std::vector<std::string> bttv = {"BTTV"};
    // At 1s the refresh fetches again (2); at 11s it is too soon (2); at 36s, 35 seconds after the
    // last fetch, it fetches again (3).
    const std::vector<std::pair<std::chrono::seconds, std::size_t>> steps = {
        {1s, 2}, {10s, 2}, {25s, 3}};
    for (auto [step, fetches] : steps) {
      clock_.Advance(step);
      auto got = co_await svc->Refresh(root, "somechannel", bttv);
      CO_ASSERT(got);
      EXPECT_EQ(got->errors, std::vector<std::string>{});
      EXPECT_EQ(fake.Count(FP::kBTTV, "/emotes/global"), fetches);
      EXPECT_EQ(fake.Count(FP::kBTTV, "/users/twitch/12345"), fetches);
    }
    // FFZ's animated emotes come through BTTV's address but are FFZ's; 7TV was not selected.
    EXPECT_EQ(fake.Count(FP::kBTTV, "/frankerfacez/users/twitch/12345"), 1u);
    EXPECT_EQ(fake.Count(FP::kSevenTV, "/emote-sets/global"), 1u);
    // Refused selections: an empty one, FFZ, duplicates, a name in the wrong case, and 7TV with
    // FFZ.
    const std::vector<std::vector<std::string>> refusedSelections = {
        {}, {"FFZ"}, {"7TV", "BTTV", "7TV"}, {"BTTV", "BTTV"}, {"bttv"}, {"7TV", "FFZ"}};
    for (const auto& selection : refusedSelections) {
      auto refused = co_await svc->Refresh(root, "somechannel", selection);
      CO_ASSERT(!refused);
      EXPECT_EQ(refused.error().Text(), "invalid provider refresh selection");
    }
    // 7TV and BTTV together are accepted, and 7TV's global set is fetched a second time.
    const std::vector<std::string> bothProviders = {"7TV", "BTTV"};
    auto both = co_await svc->Refresh(root, "somechannel", bothProviders);
    CO_ASSERT(both);
    EXPECT_EQ(fake.Count(FP::kSevenTV, "/emote-sets/global"), 2u);
    co_await fake.Close();
  });
}

// Refused logins: empty, uppercase, a hyphen and 26 letters; the check runs before any request is
// made.
TEST_F(LoadTest, AnInvalidChannelFails) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    auto svc = make(fake);
    const std::vector<std::string> invalid = {"", "Some", "a-b", "abcdefghijklmnopqrstuvwxyz"};
    for (const std::string& channel : invalid) {
      auto got = co_await svc->Load(root, channel);
      CO_ASSERT(!got);
      EXPECT_EQ(got.error().Text(), "invalid channel");
    }
    EXPECT_EQ(fake.Total(), 0u);
    co_await fake.Close();
  });
}

// Invalid codes are removed before the cap, and the set keeps the first 2048 of the rest in byte
// order, with a "truncated" label.
TEST_F(LoadTest, ASetKeepsItsFirst2048CodesInByteOrder) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    auto many = ManySevenEmotes("sg", 2100);
    many.push_back({.id = "bad1", .name = "has space"});
    fake.Json(FP::kSevenTV, "/emote-sets/global", SevenSet("g", many));
    // No Helix reader, so only the provider catalogs take part.
    auto svc = make(fake, false);
    auto got = co_await svc->Load(root, "somechannel");
    CO_ASSERT(got);
    EXPECT_NE(std::find(got->errors.begin(), got->errors.end(), "7TV global truncated"),
              got->errors.end());
    std::set<std::string> codes;
    for (const auto& e : many) codes.insert(e.name);
    codes.erase("has space");
    // std::set sorts the codes in byte order, so its first 2048 entries are the expected ones.
    std::vector<std::string> want(codes.begin(), std::next(codes.begin(), 2048));
    std::vector<std::string> kept;
    const auto answer = parsed(*got);
    for (const auto& m : setEmotes(answer, 0)) kept.emplace_back(m.key());
    EXPECT_EQ(kept, want);
    co_await fake.Close();
  });
}

// Each fault of the 7TV global catalog, and the label it leaves.
TEST_F(LoadTest, FaultsOfAnAnswerNameItsSource) {
  // One byte over kMaxAnswerBytes; it is all spaces, so only the size check can refuse it.
  const std::string tooLarge(kMaxAnswerBytes + 1, ' ');
  // A JSON string of exactly kMaxAnswerBytes bytes: two quotes plus kMaxAnswerBytes - 2 letters.
  const std::string atLimit = "\"" + std::string(kMaxAnswerBytes - 2, 'a') + "\"";
  // 100000 nested arrays: well-formed JSON that a depth limit must refuse.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Chunked framing sends no length up front, so the size can only be caught while reading, here
  // in 1 MiB pieces.
  Reply chunked = Reply::Json(200, tooLarge);
  chunked.framing = Reply::Framing::kChunked;
  chunked.piece = 1 << 20;
  // The header declares 100 bytes, but the 10 bytes sent are followed by a hang-up.
  Reply shortBody = Reply::Json(200, R"({"id":"x"})");
  shortBody.content_length = 100;
  shortBody.after = Reply::After::kHangUp;
  struct fault {
    std::string name;
    Reply reply;
    std::string label;
  };
  // Transport, size and parse faults all give the plain source label; an answer that parses but
  // has the wrong shape gets the "data" label.
  const std::vector<fault> faults = {
      {"status", Reply::Json(500, "{}"), "7TV global"},
      {"redirect", Reply::Redirect(302, "/elsewhere"), "7TV global"},
      {"plain text", Reply::Text(200, "hello"), "7TV global"},
      {"invalid JSON", Reply::Json(200, "{\"id\":"), "7TV global"},
      {"deep nesting", Reply::Json(200, deep), "7TV global"},
      {"over 8 MiB, declared", Reply::Json(200, tooLarge), "7TV global"},
      {"over 8 MiB, chunked", chunked, "7TV global"},
      {"broken off", shortBody, "7TV global"},
      {"8 MiB of the wrong shape", Reply::Json(200, atLimit), "7TV global data"},
      {"wrong shape", Reply::Json(200, "[1,2]"), "7TV global data"},
      {"wrong member type", Reply::Json(200, R"({"id":"x","emotes":[{"id":5}]})"),
       "7TV global data"},
  };
  // Each fault runs in its own loop with fresh fakes and a fresh service.
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    RunLoop([&](Executor ex) -> Task<void> {
      core::Scope root(ex);
      FakeProviders fake(ex);
      serveAll(fake, 20);
      fake.Answer(FP::kSevenTV, "/emote-sets/global", f.reply);
      auto svc = make(fake);
      auto got = co_await svc->Load(root, "somechannel");
      CO_ASSERT(got);
      EXPECT_EQ(got->errors, std::vector<std::string>{f.label});
      EXPECT_TRUE(setEmotes(parsed(*got), 0).empty());
      // The 7TV channel set, at index 3, still loads its 20 emotes.
      EXPECT_EQ(setEmotes(parsed(*got), 3).size(), 20u);
      // Even the oversized replies leave the service holding at most twice the answer limit.
      EXPECT_LE(svc->Stats().bytes, 2 * kMaxAnswerBytes);
      co_await fake.Close();
    });
  }
}

// Plain text is the status service's form and nobody else's.
TEST_F(LoadTest, StatusTextsAreTrimmedPlainText) {
  // DecAPI text is trimmed of surrounding whitespace, including tab, CR and LF, and is used
  // verbatim, never parsed as JSON.
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    fake.Answer(FP::kDecAPI, "/title/somechannel", Reply::Text(200, "\t not json { \r\n"));
    fake.Answer(FP::kDecAPI, "/game/somechannel", Reply::Json(200, "[]"));
    auto svc = make(fake, false);
    auto got = co_await svc->Load(root, "somechannel");
    CO_ASSERT(got);
    EXPECT_EQ(got->stream.title, "not json {");
    // A body that looks like JSON is still taken as plain text.
    EXPECT_EQ(got->stream.game, "[]");
    co_await fake.Close();
  });
}

// Channels loaded one after another: the cache never passes its bounds, and reaching them
// evicts answers rather than refusing new ones. `biography` sizes each channel's 7TV answer.
void loadInTurn(ManualClock& clock, int channels, std::size_t biography) {
  // Every channel has 5 emotes and one badge set, and answers that fit the bounds apart from the
  // biography.
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    fake.ServeGlobals(20, 2);
    for (int i = 0; i < channels; ++i) {
      fake.ServeChannel({.login = fmt::format("chan{}", i),
                         .id = fmt::format("{}", 9000 + i),
                         .emotes = 5,
                         .badgeSets = 1,
                         .biography = biography});
    }
    auto svc = Service::New({.Endpoint = endpointsOf(fake), .Clock = clock.clock()});
    CO_ASSERT(svc);
    // Tracks the largest counts seen after any one load.
    Counters most;
    for (int i = 0; i < channels; ++i) {
      auto got = co_await (*svc)->Load(root, fmt::format("chan{}", i));
      CO_ASSERT(got);
      CO_ASSERT(got->errors.empty());
      EXPECT_EQ(setEmotes(parsed(*got), 3).size(), 5u);
      Counters c = (*svc)->Stats();
      // Both bounds hold after every load, not just at the end.
      EXPECT_LE(c.entries, kMaxCacheEntries);
      EXPECT_LE(c.bytes, kMaxCacheBytes);
      most.entries = std::max(most.entries, c.entries);
      most.bytes = std::max(most.bytes, c.bytes);
    }
    // With small answers the entry count reaches the cap; with large ones the bytes rise past
    // three quarters of the byte bound, and still no load fails.
    if (biography == 0) {
      EXPECT_EQ(most.entries, kMaxCacheEntries);
    } else {
      EXPECT_GT(most.bytes, kMaxCacheBytes * 3 / 4);
    }
    // Built answers also stay within the byte bound.
    EXPECT_LE((*svc)->Stats().builtBytes, kMaxCacheBytes);
    co_await fake.Close();
  });
}

// 300 small channels, so the entry cap is reached first.
TEST_F(LoadTest, ThreeHundredChannelsStayInsideTheEntryBound) {
  loadInTurn(clock_, 300, 0);
}

// Eight channels with 6 MiB biographies, so the byte bound is reached first.
TEST_F(LoadTest, LargeAnswersStayInsideTheByteBound) {
  loadInTurn(clock_, 8, 6 * 1024 * 1024);
}

// Cancelling the caller's scope ends its load with ErrCanceled, and nothing from that load is left
// in the cache.
TEST_F(LoadTest, AnEndedScopeFailsTheLoadAndLeavesTheCache) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    serveAll(fake, 5);
    auto svc = make(fake);
    fake.Hold();
    // The load runs under a child scope, so cancelling it leaves root and the fake providers
    // running.
    core::Scope caller = root.Child();
    std::optional<core::Result<Channel>> got;
    // The task group belongs to root, so it can still wait for the cancelled load.
    core::TaskGroup loads(root);
    loads.Spawn(loadInto(*svc, caller, "somechannel", got));
    // Cancel only once at least one request is in flight.
    co_await fake.Held(1);
    caller.Cancel();
    co_await loads.Wait();
    CO_ASSERT(got && !*got);
    EXPECT_TRUE(got->error().Is(core::ErrCanceled));
    // No cache entry stays behind from the cancelled load.
    EXPECT_EQ(svc->Stats().entries, 0u);
    co_await fake.Close();
  });
}

class LookupTest : public ServiceFixture {};

// A profile is reused for five minutes: at 0 and 4 minutes one fetch serves both, and at 6 minutes
// it is fetched again.
TEST_F(LookupTest, AProfileIsFetchedOnceForFiveMinutes) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    fake.Json(FP::kIVR, "/user?login=somebody",
              IvrUsers({{.id = "1", .login = "somebody", .displayName = "SomeBody"}}));
    auto svc = make(fake);
    const std::vector<std::chrono::minutes> steps = {0min, 4min, 2min};
    for (auto step : steps) {
      clock_.Advance(step);
      auto got = co_await svc->Profile(root, "somebody");
      CO_ASSERT(got);
      EXPECT_EQ(got->name, "SomeBody");
    }
    EXPECT_EQ(fake.Count(FP::kIVR, "/user?login=somebody"), 2u);
    // Uppercase letters and a hyphen make the login invalid, with no request made.
    auto invalid = co_await svc->Profile(root, "Some-Body");
    CO_ASSERT(!invalid);
    EXPECT_EQ(invalid.error().Text(), "invalid profile login");
    // The fake has no answer for this login, and its status comes back in the error text.
    auto missing = co_await svc->Profile(root, "nobody");
    CO_ASSERT(!missing);
    EXPECT_EQ(missing.error().Text(), "provider status 404");
    co_await fake.Close();
  });
}

// VerifyVod resolves the channel through Helix users, then fetches the video by id and checks its
// owner, type and returned id.
TEST_F(LookupTest, VerifyVodChecksOwnerTypeAndID) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    FakeProviders fake(ex);
    helix_.answers["/users?login=somechannel"] = HelixUsers({{"12345", "somechannel"}});
    helix_.answers["/users?login=twochannels"] =
        HelixUsers({{"1", "twochannels"}, {"2", "twochannels"}});
    const HelixVideoSpec good{
        .id = "111", .userID = "12345", .createdAt = "2025-12-31T20:00:00Z", .duration = "2h"};
    // Each helper call serves a copy of the good video under /videos?id=<id> with one field
    // changed.
    auto video = [&](std::string id, auto change) {
      HelixVideoSpec v = good;
      change(v);
      helix_.answers["/videos?id=" + id] = HelixVideos({v});
    };
    video("111", [](auto&) {});
    video("222", [](auto& v) { v.userID = "999"; });
    video("333", [](auto& v) { v.type = "upload"; });
    // Served under id 444 but reporting id 445.
    video("444", [](auto& v) { v.id = "445"; });
    auto svc = make(fake);
    // The end is the start plus the two-hour duration.
    auto ok = co_await svc->VerifyVod(root, "somechannel", "111");
    CO_ASSERT(ok && *ok);
    EXPECT_EQ((*ok)->end, "2025-12-31T22:00:00Z");
    // No answer is set for 555, so FakeHelix returns an empty list, which means no such recording
    // rather than an error.
    auto missing = co_await svc->VerifyVod(root, "somechannel", "555");
    CO_ASSERT(missing);
    EXPECT_FALSE(*missing);
    // Another owner or type fails timing; a mismatched id is its own error; a login matching two
    // users or none is an invalid channel; a non-numeric id or an uppercase login is refused as
    // unavailable.
    const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"somechannel", "222", "invalid VOD timing"},
        {"somechannel", "333", "invalid VOD timing"},
        {"somechannel", "444", "wrong VOD ID"},
        {"twochannels", "111", "invalid VOD channel"},
        {"nobody", "111", "invalid VOD channel"},
        {"somechannel", "12a", "VOD verification unavailable"},
        {"Somechannel", "111", "VOD verification unavailable"},
    };
    for (const auto& [channel, id, want] : refused) {
      auto got = co_await svc->VerifyVod(root, channel, id);
      CO_ASSERT(!got);
      EXPECT_EQ(got.error().Text(), want) << channel << " " << id;
    }
    // A service without a Helix reader cannot verify at all.
    auto noReader = make(fake, false);
    auto without = co_await noReader->VerifyVod(root, "somechannel", "111");
    CO_ASSERT(!without);
    EXPECT_EQ(without.error().Text(), "VOD verification unavailable");
    co_await fake.Close();
  });
}

}  // namespace
}  // namespace murlow::metadata
