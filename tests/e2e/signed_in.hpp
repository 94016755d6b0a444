// A signed-in browser for whole-process tests: the built binary with the fake Twitch on a loop
// of its own, a port known before the start (the public origin names it), the code sign-in of
// one user, and requests that carry the session as a same-origin page would.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "e2e/http_probe.hpp"
#include "support/fake_twitch_api.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {

// "name=value" of the Set-Cookie line of `name`, or "".
inline std::string SetCookie(const ProbeAnswer& a, const std::string& name) {
  for (std::string_view line : a.header.Values("Set-Cookie")) {
    if (line.starts_with(name + "=")) return std::string(line.substr(0, line.find(';')));
  }
  return {};
}

// The fake Twitch on a loop thread of its own.
class TwitchOnThread {
 public:
  TwitchOnThread() : api_(std::make_unique<FakeTwitchApi>(ctx_.get_executor())) {
    loop_ = std::thread([this] { ctx_.run(); });
  }
  ~TwitchOnThread() {
    ctx_.stop();
    loop_.join();
  }

  // Runs `f` with the fake on its loop and waits for it.
  template <class F>
  void With(F f) {
    std::promise<void> done;
    boost::asio::post(ctx_, [&] {
      f(*api_);
      done.set_value();
    });
    done.get_future().wait();
  }

  // The settings that point the binary at the fake.
  std::map<std::string, std::string> Settings() const {
    return {{"TWITCH_CLIENT_ID", std::string(FakeTwitchApi::kClientID)},
            {"TWITCH_CLIENT_SECRET", std::string(FakeTwitchApi::kClientSecret)},
            {"MURLOW_TWITCH_AUTHORIZE_URL", api_->AuthorizeURL()},
            {"MURLOW_TWITCH_TOKEN_URL", api_->TokenURL()},
            {"MURLOW_TWITCH_VALIDATE_URL", api_->ValidateURL()},
            {"MURLOW_TWITCH_HELIX_URL", api_->HelixURL()}};
  }

 private:
  asio::io_context ctx_;
  std::unique_ptr<FakeTwitchApi> api_;
  std::thread loop_;
};

// `binary` on a free loopback port, pointed at `twitch`, its public origin that port, serving an
// empty front end from `dir`; `extra` adds or replaces settings. Nothing when it did not come
// up.
inline std::unique_ptr<Process> StartServer(const std::string& binary, const TempDir& dir,
                                            const TwitchOnThread& twitch, std::string& address,
                                            const std::map<std::string, std::string>& extra = {}) {
  std::filesystem::create_directories(dir / "web/dist");
  std::ofstream(dir / "web/dist/index.html") << "<!doctype html>murlow";
  address = "127.0.0.1:" + std::to_string(FreePort());
  auto env = twitch.Settings();
  env["MURLOW_ADDR"] = address;
  env["MURLOW_PUBLIC_URL"] = "http://" + address;
  env["MURLOW_ENV_FILE"] = dir / "no.env";
  for (const auto& [k, v] : extra) env[k] = v;
  auto process = std::make_unique<Process>(binary, dir.path(), env);
  if (!process->WaitForLine("migration preview listening", std::chrono::seconds(30)))
    return nullptr;
  return process;
}

// A browser page of `origin` signed in as one user.
struct Browser {
  std::string address{};
  std::string origin{};
  std::string session{};  // "murlow_session=..."
  std::string csrf{};
  std::string userID{};

  // The headers of a same-origin request; writes also carry the origin and the token.
  std::string Headers(bool write) const {
    std::string h = "Cookie: " + session + "\r\nX-Account-ID: " + userID + "\r\n";
    if (write) h += "Origin: " + origin + "\r\nX-CSRF-Token: " + csrf + "\r\n";
    return h;
  }
};

// Signs `user` in through the code flow; nothing when a step fails.
inline std::optional<Browser> SignIn(TwitchOnThread& twitch, const TwitchUser& user,
                                     const std::string& address) {
  twitch.With([&](FakeTwitchApi& api) { api.SetAuthorizer(user); });
  Browser b{.address = address, .origin = "http://" + address};
  auto login = Send(address, "GET", "/api/auth/login", "");
  if (!login || login->status != 302) return std::nullopt;
  const std::string binding = SetCookie(*login, "murlow_oauth");
  std::string authorize(login->header.Get("Location"));
  std::string rest = authorize.substr(authorize.find("://") + 3);
  auto page = Send(rest.substr(0, rest.find('/')), "GET", rest.substr(rest.find('/')), "");
  if (!page || page->status != 302) return std::nullopt;
  std::string back(page->header.Get("Location"));
  if (!back.starts_with(b.origin)) return std::nullopt;
  auto done = Send(address, "GET", back.substr(b.origin.size()), "Cookie: " + binding + "\r\n");
  if (!done) return std::nullopt;
  b.session = SetCookie(*done, "murlow_session");
  auto status = Send(address, "GET", "/api/auth/session", "Cookie: " + b.session + "\r\n");
  if (b.session.empty() || !status || status->status != 200) return std::nullopt;
  auto json = boost::json::parse(status->body).as_object();
  b.csrf = json.at("csrf").as_string();
  b.userID = json.at("userID").as_string();
  return b;
}

}  // namespace murlow::testing
