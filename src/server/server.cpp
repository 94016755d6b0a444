/*
 * Builds the HTTP server and runs its own endpoints. New first builds the HTTP client, then the
 * constructor normalises the configuration before anything reads it. Handler registers each
 * optional service's routes beside the server's endpoints and the static front end. Close sets
 * closing_, and after that track refuses new work and ready reports false. Readiness depends on a
 * non-empty regular index.html under Assets.
 */
#include "server/server.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "auth/service.hpp"
#include "config/defaults.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "cosmetics/service.hpp"
#include "devicesync/store.hpp"
#include "ircrelay/relay.hpp"
#include "net/respond.hpp"
#include "net/router.hpp"
#include "net/static_files.hpp"
#include "preview/service.hpp"
#include "uploads/store.hpp"

namespace murlow::server {

namespace {

constexpr int kPaneChannels = 6;
constexpr auto kClientTimeout = std::chrono::seconds(10);

}  // namespace

// Subscriptions becomes chatlimits::Capacity of its value, or of the default when it is zero.
// WorkspaceChannels is set to its default when zero and is otherwise clamped to the configured
// range.
Config Normalize(Config cfg) {
  cfg.Subscriptions = chatlimits::Capacity(
      cfg.Subscriptions == 0 ? config::kDefaultChatSubscriptions : cfg.Subscriptions);
  if (cfg.WorkspaceChannels == 0) {
    cfg.WorkspaceChannels = config::kDefaultWorkspaceChannels;
  } else {
    cfg.WorkspaceChannels = std::clamp(cfg.WorkspaceChannels, config::kMinWorkspaceChannels,
                                       config::kMaxWorkspaceChannels);
  }
  // This cap comes last, so it overrides the clamp. WorkspaceChannels can therefore end below
  // kMinWorkspaceChannels when Subscriptions is smaller.
  cfg.WorkspaceChannels = std::min(cfg.WorkspaceChannels, cfg.Subscriptions);
  return cfg;
}

core::Result<std::unique_ptr<Server>> Server::New(const core::Scope& parent, Config cfg,
                                                  Options options) {
  // Set field by field: GCC 12 at -O3 misreads the braced form as reading uninitialised memory.
  net::ClientOptions client_options;
  client_options.timeout = kClientTimeout;
  client_options.tls = options.TLS;
  auto client = net::Client::New(std::move(client_options));
  if (!client) return core::Error::Wrap("HTTP client", client.error());
  return std::unique_ptr<Server>(
      new Server(parent, std::move(cfg), std::move(*client), std::move(options)));
}

// Members start in declaration order. cfg_ is normalised before budget_ reads Subscriptions, and
// budget_ reads options.Timing before timing_ moves it away. Reordering the fields in the class
// would break both.
Server::Server(const core::Scope& parent, Config cfg, net::Client client, Options options)
    : cfg_(Normalize(std::move(cfg))),
      budget_(cfg_.Subscriptions, 1, options.Timing),
      wg_(parent),
      client_(std::move(client)),
      static_(net::FileServer(cfg_.Assets, {.workers = &compressor_})),
      clock_(std::move(options.Clock)),
      timing_(std::move(options.Timing)) {
  // Without an account service authorize_ stays empty. The lambda keeps its own copy of the Auth
  // pointer.
  if (cfg_.Auth != nullptr) {
    authorize_ = [account = cfg_.Auth](net::ResponseWriter& w, net::Request& r, bool write) {
      return account->StorageAccount(w, r, write);
    };
  }
}

// Once Close has set closing_, each new request is answered 503 here and gets no token.
std::optional<core::TaskGroup::Token> Server::track(net::ResponseWriter& w) {
  if (closing_) {
    net::Error(w, "service shutting down", 503);
    return std::nullopt;
  }
  return wg_.Add();
}

// The server's own tasks are all bound to its scope and end as soon as it does; only the
// services handed over may need `scope`.
Task<core::Result<void>> Server::Close(const core::Scope& scope) {
  // closing_ is set before the wait, so requests arriving while wg_ drains are refused and
  // readiness already answers 503.
  closing_ = true;
  co_await wg_.Close();
  client_.CloseIdleConnections();
  // The services close in this order: relay, preview, account. Their results are discarded, so
  // Close always returns Ok.
  if (cfg_.IRCRelay != nullptr) (void)co_await cfg_.IRCRelay->Close(scope);
  if (cfg_.Preview != nullptr) (void)co_await cfg_.Preview->Close(scope);
  if (cfg_.Auth != nullptr) (void)co_await cfg_.Auth->Close(scope);
  co_return core::Ok();
}

net::Handler Server::Handler() {
  net::Router mux;
  // With a relay present, its routes take /api/irc/config. The local disabled answer is registered
  // only without one.
  if (cfg_.IRCRelay != nullptr) {
    cfg_.IRCRelay->Register(mux, authorize_);
  } else {
    mux.Handle("GET /api/irc/config", net::Bind(this, &Server::ircConfig));
  }
  if (cfg_.Sync != nullptr) cfg_.Sync->Register(mux, authorize_);
  if (cfg_.Cosmetics != nullptr) cfg_.Cosmetics->Register(mux);
  if (cfg_.Uploads != nullptr) cfg_.Uploads->Register(mux, authorize_);
  if (cfg_.Auth != nullptr) cfg_.Auth->Register(mux);
  mux.Handle("GET /api/health", net::Bind(this, &Server::health));
  mux.Handle("GET /api/ready", net::Bind(this, &Server::readiness));
  mux.Handle("GET /api/public-config", net::Bind(this, &Server::publicConfig));
  mux.Handle("GET /api/provider-services/config", net::Bind(this, &Server::providerConfig));
  mux.Handle("GET /api/chat", net::Bind(this, &Server::chat));
  mux.Handle("GET /api/chat-admission", net::Bind(this, &Server::admission));
  // Without Preview there are no preview or nitter routes.
  if (cfg_.Preview != nullptr) {
    mux.Handle("GET /api/preview", net::Bind(this, &Server::linkPreview));
    mux.Handle("GET /api/nitter", net::Bind(this, &Server::nitter));
  }
  mux.Handle("GET /api/channels/{channel}", net::Bind(this, &Server::channelMetadata));
  mux.Handle("GET /api/users/{login}", net::Bind(this, &Server::userProfile));
  mux.Handle("GET /api/channels/{channel}/vod/{id}", net::Bind(this, &Server::verifyVod));
  mux.Handle("/api/", [](net::ResponseWriter& w, net::Request&) -> Task<void> {
    co_return net::Error(w, "unknown API route", 404);
  });
  mux.Handle("/", net::Bind(this, &Server::frontend));
  return net::WithCommonHeaders(std::move(mux));
}

Task<void> Server::health(net::ResponseWriter& w, net::Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(R"({"status":"ok"})");
  co_await net::Finish(w, "health response closed");
}

// A server that is closing is never ready, even while its files are in place.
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
  co_await net::Finish(w, "readiness response closed");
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
  co_await net::Finish(w, "public configuration response closed");
}

Task<void> Server::providerConfig(net::ResponseWriter& w, net::Request&) {
  core::JsonWriter json;
  json.BeginObject().Key("providers").BeginArray();
  for (const auto& p : cfg_.ProviderServices) json.String(p);
  // These limits are fixed here and are not part of Config.
  json.EndArray()
      .Field("maxChannels", chatlimits::kMaxChannelsPerLease)
      .Field("maxSockets", 3)
      .Field("refreshSeconds", 30)
      .EndObject();
  net::WriteJSON(w, 200, json);
  // Logged without its error, unlike the other endpoints' lines.
  if (!co_await w.Finish()) core::log::Debug("optional provider capability response closed");
}

// This is routed only when no relay service is configured. Unlike the other endpoints, it returns
// without awaiting Finish.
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
  // Any overlay value other than "0" counts, including an empty one.
  bool overlay = query.Has("overlay") && query.Get("overlay") != "0";
  // For example, GET /?overlay=1&x=2 is redirected to /overlay.html?overlay=1&x=2 with the raw
  // query unchanged. Other paths and methods go to the static files.
  if (r.Path() == "/" && overlay && (r.Method() == "GET" || r.Method() == "HEAD")) {
    std::string location = "/overlay.html";
    if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
    w.Header().Set("Cache-Control", "no-store");
    // 307 keeps the request method, so a HEAD stays a HEAD.
    net::Redirect(w, r, location, 307);
    co_return;
  }
  co_await static_(w, r);
}

}  // namespace murlow::server
