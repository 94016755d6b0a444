// The built binary against the fake Twitch: a browser's whole code sign-in, the session it
// gets, and logout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_twitch_api.hpp"
#include "support/process.hpp"
#include "support/signed_in.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Walks the whole code sign-in by hand: login redirect, the fake's authorize page, the callback, a
// session read and logout.
TEST(SignIn, ABrowserSignsInReadsItsSessionAndLogsOut) {
  // The pid in the name keeps concurrent runs from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("murlow-sign-in-" + std::to_string(::getpid()));
  fs::create_directories(dir / "web" / "dist");
  std::ofstream(dir / "web" / "dist" / "index.html") << "<!doctype html>murlow";

  // The fake Twitch answers on ctx, driven by the loop thread, while the binary reaches it over
  // HTTP through the URLs below.
  asio::io_context ctx;
  auto twitch = std::make_unique<FakeTwitchApi>(ctx.get_executor());
  twitch->SetAuthorizer({.id = "1001", .login = "viewer"});
  std::thread loop([&] { ctx.run(); });

  // The port is chosen before start because MURLOW_PUBLIC_URL must name it; the callback redirect
  // is checked against this origin.
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  const std::string origin = "http://" + address;
  Process p(MURLOW_BINARY, dir.string(),
            {{"MURLOW_ADDR", address},
             {"MURLOW_ENV_FILE", (dir / "no.env").string()},
             {"MURLOW_PUBLIC_URL", origin},
             {"TWITCH_CLIENT_ID", std::string(FakeTwitchApi::kClientID)},
             {"TWITCH_CLIENT_SECRET", std::string(FakeTwitchApi::kClientSecret)},
             {"MURLOW_TWITCH_AUTHORIZE_URL", twitch->AuthorizeURL()},
             {"MURLOW_TWITCH_TOKEN_URL", twitch->TokenURL()},
             {"MURLOW_TWITCH_VALIDATE_URL", twitch->ValidateURL()},
             {"MURLOW_TWITCH_HELIX_URL", twitch->HelixURL()}});
  ASSERT_TRUE(p.WaitForLine("migration preview listening", 20s));

  // polls=manage asks for poll management, which the session later reports as pollsManageEnabled.
  auto login = Send(address, "GET", "/api/auth/login?polls=manage", "");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 302);
  // The murlow_oauth cookie ties the callback to this browser; it is sent back with the callback
  // request.
  const std::string binding = SetCookie(*login, "murlow_oauth");
  ASSERT_FALSE(binding.empty());

  // The fake's authorize page sends the browser back with a code.
  std::string authorize(login->header.Get("Location"));
  std::string rest = authorize.substr(authorize.find("://") + 3);
  auto page = Send(rest.substr(0, rest.find('/')), "GET", rest.substr(rest.find('/')), "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  std::string back(page->header.Get("Location"));
  ASSERT_TRUE(back.starts_with(origin + "/api/auth/callback?"));

  // Cutting the origin from the callback URL leaves the path and query to request from the binary.
  auto done = Send(address, "GET", back.substr(origin.size()), "Cookie: " + binding + "\r\n");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 303);
  EXPECT_EQ(done->header.Get("Location"), "/");
  const std::string session = SetCookie(*done, "murlow_session");
  ASSERT_FALSE(session.empty());

  auto status = Send(address, "GET", "/api/auth/session", "Cookie: " + session + "\r\n");
  ASSERT_TRUE(status);
  auto json = boost::json::parse(status->body).as_object();
  EXPECT_EQ(json.at("authenticated"), true);
  EXPECT_EQ(json.at("login"), "viewer");
  EXPECT_EQ(json.at("userID"), "1001");
  EXPECT_EQ(json.at("pollsManageEnabled"), true);
  // A signed-in session lists 13 command permissions.
  EXPECT_EQ(json.at("commandPermissions").as_array().size(), 13u);
  // The CSRF token from the session answer is required by the logout write below.
  const std::string csrf(json.at("csrf").as_string());

  auto out =
      Send(address, "POST", "/api/auth/logout",
           "Cookie: " + session + "\r\nOrigin: " + origin + "\r\nX-CSRF-Token: " + csrf + "\r\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  auto after = Send(address, "GET", "/api/auth/session", "Cookie: " + session + "\r\n");
  ASSERT_TRUE(after);
  // The old cookie must no longer authenticate.
  EXPECT_EQ(boost::json::parse(after->body).at("authenticated"), false);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s).value_or(-1), 0);
  // Teardown order: the binary stops first, then the loop stops and joins, and only then is the
  // fake destroyed, so no handler runs on a freed fake.
  ctx.stop();
  loop.join();
  twitch.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murlow::testing
