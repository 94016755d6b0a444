#include "server/server.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "auth/service.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "cosmetics/service.hpp"
#include "devicesync/store.hpp"
#include "net/respond.hpp"
#include "net/router.hpp"
#include "net/static_files.hpp"
#include "uploads/store.hpp"

namespace murlow::server {

namespace {

constexpr int kDefaultSubscriptions = 96;
constexpr int kDefaultWorkspaceChannels = 12;
constexpr int kMaxWorkspaceChannels = 24;
constexpr int kPaneChannels = 6;
constexpr auto kClientTimeout = std::chrono::seconds(10);

net::Client newClient() {
  // Only TLS roots that cannot be loaded make this fail; the system store is part of setup.
  auto client = net::Client::New({.timeout = kClientTimeout});
  if (!client) {
    core::log::Error("HTTP client unavailable", {{"error", client.error()}});
    std::abort();
  }
  return std::move(*client);
}

// Logs a body that could not be written; the browser went away.
Task<void> finish(net::ResponseWriter& w, std::string_view closedMessage, bool withError) {
  if (auto done = co_await w.Finish(); !done) {
    if (withError) {
      core::log::Debug(closedMessage, {{"error", done.error()}});
    } else {
      core::log::Debug(closedMessage);
    }
  }
}

}  // namespace

Config Normalize(Config cfg) {
  cfg.Subscriptions =
      chatlimits::Capacity(cfg.Subscriptions == 0 ? kDefaultSubscriptions : cfg.Subscriptions);
  if (cfg.WorkspaceChannels == 0) {
    cfg.WorkspaceChannels = kDefaultWorkspaceChannels;
  } else {
    cfg.WorkspaceChannels = std::clamp(cfg.WorkspaceChannels, 1, kMaxWorkspaceChannels);
  }
  cfg.WorkspaceChannels = std::min(cfg.WorkspaceChannels, cfg.Subscriptions);
  if (cfg.IRCURL.empty()) cfg.IRCURL = kDefaultIRCURL;
  if (cfg.RecentURL.empty()) cfg.RecentURL = kDefaultRecentURL;
  return cfg;
}

Server::Server(const core::Scope& parent, Config cfg, chatlimits::Timing timing)
    : cfg_(Normalize(std::move(cfg))),
      budget_(cfg_.Subscriptions, 1, timing),
      wg_(parent),
      client_(newClient()),
      static_(net::FileServer(cfg_.Assets)),
      timing_(std::move(timing)) {
  if (cfg_.Auth != nullptr) {
    authorize_ = [account = cfg_.Auth](net::ResponseWriter& w, net::Request& r, bool write) {
      return account->StorageAccount(w, r, write);
    };
  }
}

std::optional<core::TaskGroup::Token> Server::track(net::ResponseWriter& w) {
  if (closing_) {
    net::Error(w, "service shutting down", 503);
    return std::nullopt;
  }
  return wg_.Add();
}

Task<void> Server::Close() {
  closing_ = true;
  co_await wg_.Close();
  client_.CloseIdleConnections();
  if (cfg_.Auth != nullptr) (void)co_await cfg_.Auth->Close(wg_.GetScope());
}

net::Handler Server::Handler() {
  net::Router mux;
  auto bind = [this](Task<void> (Server::*method)(net::ResponseWriter&, net::Request&)) {
    return
        [this, method](net::ResponseWriter& w, net::Request& r) { return (this->*method)(w, r); };
  };
  mux.Handle("GET /api/irc/config", bind(&Server::ircConfig));
  if (cfg_.Sync != nullptr) cfg_.Sync->Register(mux, authorize_);
  if (cfg_.Cosmetics != nullptr) cfg_.Cosmetics->Register(mux);
  if (cfg_.Uploads != nullptr) cfg_.Uploads->Register(mux, authorize_);
  if (cfg_.Auth != nullptr) cfg_.Auth->Register(mux);
  mux.Handle("GET /api/health", bind(&Server::health));
  mux.Handle("GET /api/ready", bind(&Server::readiness));
  mux.Handle("GET /api/public-config", bind(&Server::publicConfig));
  mux.Handle("GET /api/provider-services/config", bind(&Server::providerConfig));
  mux.Handle("GET /api/chat", bind(&Server::chat));
  mux.Handle("GET /api/chat-admission", bind(&Server::admission));
  mux.Handle("/api/", [](net::ResponseWriter& w, net::Request&) -> Task<void> {
    net::Error(w, "unknown API route", 404);
    co_return;
  });
  mux.Handle("/", bind(&Server::frontend));
  return net::WithCommonHeaders(std::move(mux));
}

Task<void> Server::health(net::ResponseWriter& w, net::Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(R"({"status":"ok"})");
  co_await finish(w, "health response closed", true);
}

bool Server::ready() const {
  if (closing_) return false;
  struct stat st {};
  std::string index = cfg_.Assets + "/index.html";
  // A stat of one local file: cheap enough for a readiness probe on the loop.
  return ::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Task<void> Server::readiness(net::ResponseWriter& w, net::Request&) {
  net::SetJSONHeaders(w);
  if (!ready()) {
    net::Error(w, R"({"status":"unavailable"})", 503);
  } else {
    w.WriteHeader(200);
    w.Write(R"({"status":"ready"})");
  }
  co_await finish(w, "readiness response closed", true);
}

Task<void> Server::publicConfig(net::ResponseWriter& w, net::Request&) {
  core::JsonWriter json;
  json.BeginObject()
      .Field("giphyApiKey", cfg_.GiphyAPIKey)
      .Field("paneChannels", kPaneChannels)
      .Field("workspaceChannels", cfg_.WorkspaceChannels)
      .Field("subscriptions", cfg_.Subscriptions)
      .EndObject();
  net::WriteJSON(w, 200, json);
  co_await finish(w, "public configuration response closed", true);
}

Task<void> Server::providerConfig(net::ResponseWriter& w, net::Request&) {
  core::JsonWriter json;
  json.BeginObject().Key("providers").BeginArray();
  for (const auto& p : cfg_.ProviderServices) json.String(p);
  json.EndArray()
      .Field("maxChannels", 24)
      .Field("maxSockets", 3)
      .Field("refreshSeconds", 30)
      .EndObject();
  net::WriteJSON(w, 200, json);
  co_await finish(w, "optional provider capability response closed", false);
}

Task<void> Server::ircConfig(net::ResponseWriter& w, net::Request&) {
  core::JsonWriter json;
  json.BeginObject()
      .Field("enabled", false)
      .Field("maxMessages", 500)
      .Field("protocol", "irc-tls")
      .EndObject();
  net::WriteJSON(w, 200, json);
  co_return;
}

Task<void> Server::frontend(net::ResponseWriter& w, net::Request& r) {
  const auto& query = r.Query();
  bool overlay = query.Has("overlay") && query.Get("overlay") != "0";
  if (r.Path() == "/" && overlay && (r.Method() == "GET" || r.Method() == "HEAD")) {
    std::string location = "/overlay.html";
    if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
    w.Header().Set("Cache-Control", "no-store");
    net::Redirect(w, r, location, 307);
    co_return;
  }
  co_await static_(w, r);
}

}  // namespace murlow::server
