// The built binary against the fake Twitch: a browser's whole code sign-in, the session it
// gets, and logout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/http_probe.hpp"
#include "support/fake_twitch_api.hpp"
#include "support/process.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago: the public origin must be known before the start.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// One request with extra header lines, Connection: close.
std::optional<ProbeAnswer> send(const std::string& address, const std::string& method,
                                const std::string& target, const std::string& headers) {
  int fd = Connect(address);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + address +
                    "\r\nConnection: close\r\nContent-Length: 0\r\n" + headers + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, std::size_t(n));
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return std::nullopt;
  ProbeAnswer out;
  out.status = std::stoi(raw.substr(9, 3));
  for (std::size_t line = raw.find("\r\n") + 2; line < end;) {
    std::size_t next = raw.find("\r\n", line);
    std::string field = raw.substr(line, next - line);
    auto colon = field.find(':');
    out.header.Add(field.substr(0, colon), field.substr(field.find_first_not_of(' ', colon + 1)));
    line = next + 2;
  }
  out.body = raw.substr(end + 4);
  return out;
}

// "name=value" of the Set-Cookie line of `name`.
std::string cookie(const ProbeAnswer& a, const std::string& name) {
  for (std::string_view line : a.header.Values("Set-Cookie")) {
    if (line.starts_with(name + "=")) return std::string(line.substr(0, line.find(';')));
  }
  return {};
}

TEST(SignIn, ABrowserSignsInReadsItsSessionAndLogsOut) {
  const fs::path dir = fs::temp_directory_path() / ("murlow-sign-in-" + std::to_string(::getpid()));
  fs::create_directories(dir / "web" / "dist");
  std::ofstream(dir / "web" / "dist" / "index.html") << "<!doctype html>murlow";

  asio::io_context ctx;
  auto twitch = std::make_unique<FakeTwitchApi>(ctx.get_executor());
  twitch->SetAuthorizer({.id = "1001", .login = "viewer"});
  std::thread loop([&] { ctx.run(); });

  const std::string address = "127.0.0.1:" + std::to_string(freePort());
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

  auto login = send(address, "GET", "/api/auth/login?polls=manage", "");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 302);
  const std::string binding = cookie(*login, "murlow_oauth");
  ASSERT_FALSE(binding.empty());

  // The fake's authorize page sends the browser back with a code.
  std::string authorize(login->header.Get("Location"));
  std::string rest = authorize.substr(authorize.find("://") + 3);
  auto page = send(rest.substr(0, rest.find('/')), "GET", rest.substr(rest.find('/')), "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  std::string back(page->header.Get("Location"));
  ASSERT_TRUE(back.starts_with(origin + "/api/auth/callback?"));

  auto done = send(address, "GET", back.substr(origin.size()), "Cookie: " + binding + "\r\n");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 303);
  EXPECT_EQ(done->header.Get("Location"), "/");
  const std::string session = cookie(*done, "murlow_session");
  ASSERT_FALSE(session.empty());

  auto status = send(address, "GET", "/api/auth/session", "Cookie: " + session + "\r\n");
  ASSERT_TRUE(status);
  auto json = boost::json::parse(status->body).as_object();
  EXPECT_EQ(json.at("authenticated"), true);
  EXPECT_EQ(json.at("login"), "viewer");
  EXPECT_EQ(json.at("userID"), "1001");
  EXPECT_EQ(json.at("pollsManageEnabled"), true);
  EXPECT_EQ(json.at("commandPermissions").as_array().size(), 13u);
  const std::string csrf(json.at("csrf").as_string());

  auto out =
      send(address, "POST", "/api/auth/logout",
           "Cookie: " + session + "\r\nOrigin: " + origin + "\r\nX-CSRF-Token: " + csrf + "\r\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  auto after = send(address, "GET", "/api/auth/session", "Cookie: " + session + "\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(boost::json::parse(after->body).at("authenticated"), false);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s).value_or(-1), 0);
  ctx.stop();
  loop.join();
  twitch.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murlow::testing
