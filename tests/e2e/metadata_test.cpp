// The metadata lookups through the built binary, every provider address pointed at the fakes
// and Twitch's public reads going through the fake Twitch with the application's credential.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/fake_providers.hpp"
#include "support/fake_twitch_api.hpp"
#include "support/http_probe.hpp"
#include "support/process.hpp"
#include "support/signed_in.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Helix's answers about one channel and its last broadcast; other paths answer an empty list.
void scriptHelix(FakeTwitchApi& api) {
  // The global emote list is answered whatever the query. The handlers below answer their scripted
  // data only for the exact query shown, and an empty data list otherwise, so a lookup by any
  // other id or login finds nothing.
  api.HandleHelix("/chat/emotes/global", [](const ScriptRequest&) {
    return Reply::Json(200, HelixEmotes({{.id = "25", .name = "Kappa"}}));
  });
  api.HandleHelix("/chat/emotes", [](const ScriptRequest& r) {
    if (r.query != "broadcaster_id=12345") return Reply::Json(200, R"({"data":[]})");
    return Reply::Json(200,
                       HelixEmotes({{.id = "emotesv2_1", .name = "someSub", .animated = true}}));
  });
  api.HandleHelix("/users", [](const ScriptRequest& r) {
    if (r.query != "login=somechannel") return Reply::Json(200, R"({"data":[]})");
    return Reply::Json(200, HelixUsers({{"12345", "somechannel"}}));
  });
  api.HandleHelix("/videos", [](const ScriptRequest& r) {
    // The lookup by user is matched by prefix, so it must carry at least one more parameter after
    // user_id=12345, and their values don't matter. Any video id other than 111 gets the empty
    // list.
    if (r.query != "id=111" && !r.query.starts_with("user_id=12345&")) {
      return Reply::Json(200, R"({"data":[]})");
    }
    // The one video starts at 20:00 and lasts 2h30m. The catalog's lastVod end and the vod route's
    // end are both checked as 22:30, which is that start plus that duration.
    return Reply::Json(200, HelixVideos({{.id = "111",
                                          .userID = "12345",
                                          .createdAt = "2025-12-31T20:00:00Z",
                                          .duration = "2h30m"}}));
  });
}

TEST(MetadataProcessTest, ACatalogAProfileAndAVodCheck) {
  // The pid in the name keeps concurrent runs of this test from sharing a directory.
  const fs::path dir =
      fs::temp_directory_path() / ("murlow-metadata-" + std::to_string(::getpid()));
  fs::create_directories(dir / "web" / "dist");
  // The page is placed under web/dist of the directory the process is started with.
  std::ofstream(dir / "web" / "dist" / "index.html") << "<!doctype html>murlow";

  asio::io_context ctx;
  // Both fakes belong to ctx, which is run by the loop thread. The test thread reaches them only
  // through asio::post, as the cache check below does.
  auto providers = std::make_unique<FakeProviders>(ctx.get_executor());
  auto twitch = std::make_unique<FakeTwitchApi>(ctx.get_executor());
  providers->ServeGlobals(200, 5);
  providers->ServeChannel({.login = "somechannel", .id = "12345", .emotes = 300});
  scriptHelix(*twitch);
  std::thread loop([&] { ctx.run(); });

  // Settings() points the binary's provider addresses at the fakes. std::map::merge moves only
  // keys the target lacks, so a key the providers already set keeps their value.
  std::map<std::string, std::string> env = providers->Settings();
  env.merge(std::map<std::string, std::string>{
      {"MURLOW_ADDR", "127.0.0.1:0"},
      {"MURLOW_ENV_FILE", (dir / "no.env").string()},
      {"TWITCH_CLIENT_ID", std::string(FakeTwitchApi::kClientID)},
      {"TWITCH_CLIENT_SECRET", std::string(FakeTwitchApi::kClientSecret)},
      {"MURLOW_TWITCH_TOKEN_URL", twitch->TokenURL()},
      {"MURLOW_TWITCH_VALIDATE_URL", twitch->ValidateURL()},
      {"MURLOW_TWITCH_HELIX_URL", twitch->HelixURL()}});
  {
    Process p(MURLOW_BINARY, dir.string(), env);
    // MURLOW_ADDR asks for port 0, so the address actually bound is read back from the start-up
    // log line's address attribute.
    auto line = p.WaitForLine("migration preview listening", 20s);
    ASSERT_TRUE(line);
    const std::string address = LogAttr(*line, "address");

    // The channel is requested as SomeChannel but scripted as somechannel, so this request only
    // succeeds if the name is matched in lower case.
    auto catalog = Send(address, "GET", "/api/channels/SomeChannel", "");
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->status, 200) << catalog->body;
    EXPECT_EQ(catalog->header.Get("Cache-Control"), "no-store");
    auto answer = boost::json::parse(catalog->body);
    EXPECT_EQ(answer.at("errors"), boost::json::array());
    EXPECT_EQ(answer.at("broadcasterID"), "12345");
    // There is one expected size per entry of emoteSets, in order. Streaming i into the failure
    // message names the set that differs.
    const std::vector<std::size_t> counts = {200, 200, 200, 300, 305, 300, 1, 1};
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(answer.at("emoteSets").at(i).at("emotes").as_object().size(), counts[i]) << i;
    }
    const auto& emotes = answer.at("emotes");
    EXPECT_EQ(emotes.at("somechannelS1").at("source"), "7TV");
    EXPECT_EQ(emotes.at("somechannelB1").at("source"), "BTTV");
    EXPECT_EQ(emotes.at("someSub").at("animated"), true);
    EXPECT_EQ(answer.at("badges").at("subscriber").at("0").at("url"),
              "https://static-cdn.jtvnw.net/badges/v1/somechannel-sub/2");
    EXPECT_EQ(answer.at("lastVod").at("end"), "2025-12-31T22:30:00Z");
    EXPECT_EQ(answer.at("stream").at("game"), "Celeste");

    auto profile = Send(address, "GET", "/api/users/somechannel", "");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->status, 200);
    // The body is compared byte for byte, including the trailing newline, so member order and
    // formatting are part of the check.
    EXPECT_EQ(profile->body,
              "{\"id\":\"12345\",\"login\":\"somechannel\",\"name\":\"somechannel\",\"bio\":\"\","
              "\"image\":\"\",\"color\":\"#1E90FF\",\"created\":\"2015-05-01T12:00:00Z\","
              "\"followers\":1200,\"partner\":false,\"affiliate\":true}\n");

    auto vod = Send(address, "GET", "/api/channels/somechannel/vod/111", "");
    ASSERT_TRUE(vod);
    EXPECT_EQ(vod->status, 200);
    EXPECT_EQ(vod->body,
              "{\"start\":\"2025-12-31T20:00:00Z\",\"end\":\"2025-12-31T22:30:00Z\","
              "\"url\":\"https://www.twitch.tv/videos/111\",\"title\":\"last stream\"}\n");
    // 222 is not the scripted id, so Helix answers an empty list, and the route answers 404 with
    // this text.
    auto missing = Send(address, "GET", "/api/channels/somechannel/vod/222", "");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "VOD missing or no longer public\n");

    // A second catalog comes from the cache: no provider is asked again.
    std::promise<std::size_t> before;
    // Total() is read on the loop thread and handed back through a promise, since the fakes are
    // only touched from ctx. Equal counts before and after the second request show it was answered
    // without asking any provider.
    asio::post(ctx, [&] { before.set_value(providers->Total()); });
    const std::size_t asked = before.get_future().get();
    auto again = Send(address, "GET", "/api/channels/somechannel", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, catalog->body);
    std::promise<std::size_t> after;
    asio::post(ctx, [&] { after.set_value(providers->Total()); });
    EXPECT_EQ(after.get_future().get(), asked);

    // SIGTERM must give exit code 0. Leaving this scope ends the Process before ctx is stopped, so
    // the fakes outlive the binary.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(15s), 0);
  }
  // Stopping ctx makes run() return in the loop thread, so join() completes before the directory
  // is removed.
  ctx.stop();
  loop.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murlow::testing
