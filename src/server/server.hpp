// Server: the HTTP front of the process.
//
// It owns what every browser view shares (the public chat join budget, the HTTP client for
// history and metadata, the bounded pools of work slots) and builds the one router on which
// every service registers its routes, beside the server's own endpoints and the static front
// end. Services of other packages are optional members of Config: an absent service simply
// has no routes. Close stops the server's own work and closes the services handed to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chatlimits/budget.hpp"
#include "core/clock.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/token_pool.hpp"
#include "core/workers.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "providerservices/providers.hpp"
#include "server/chat.hpp"

namespace murlow::auth {
class Service;
}
namespace murlow::cosmetics {
class Service;
}
namespace murlow::ircrelay {
class Service;
}
namespace murlow::metadata {
class Service;
}
namespace murlow::devicesync {
class Store;
}
namespace murlow::uploads {
class Store;
}
namespace murlow::preview {
class Service;
}

namespace murlow::server {

// The stores are owned by the caller and must outlive the server's handler. IRCURL is the
// upstream chat WebSocket; RecentURL the recent-message service, the channel login appended.
struct Config {
  ircrelay::Service* IRCRelay = nullptr;
  std::vector<providerservices::Provider> ProviderServices{};
  devicesync::Store* Sync = nullptr;
  cosmetics::Service* Cosmetics = nullptr;
  int WorkspaceChannels = 0;
  int Subscriptions = 0;
  std::string GiphyAPIKey{};
  uploads::Store* Uploads = nullptr;
  auth::Service* Auth = nullptr;
  std::string Assets{};
  std::string IRCURL{};
  std::string RecentURL{};
  preview::Service* Preview = nullptr;  // link previews and the Nitter mirror
  // Channel catalogs, profiles and VOD checks; without it those lookups answer 503.
  metadata::Service* Metadata = nullptr;
};

// The normalised form of `cfg`, as New keeps it.
Config Normalize(Config cfg);

// What tests replace: the wall clock (chat line times), the pacing of the public chat budget
// and the pauses between upstream attempts, and the roots the HTTP client trusts.
struct Options {
  core::Clock Clock{};
  chatlimits::Timing Timing{};
  net::TlsOptions TLS{};
};

class Server {
 public:
  // The server's scope is a child of `parent`. Fails only when its HTTP client cannot be
  // built (TLS roots that cannot be loaded).
  static core::Result<std::unique_ptr<Server>> New(const core::Scope& parent, Config cfg,
                                                   Options options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& config() const { return cfg_; }

  // The router with every route, wrapped with the common headers. Called once.
  net::Handler Handler();

  // Refuses new work, ends the server's tasks and waits for them, releases idle connections,
  // then closes the services handed over; `scope` bounds their closing. Harmless a second
  // time.
  Task<core::Result<void>> Close(const core::Scope& scope);

 private:
  Server(const core::Scope& parent, Config cfg, net::Client client, Options options);

  // Raises the tracked-work count, or answers 503 "service shutting down" once closing.
  std::optional<core::TaskGroup::Token> track(net::ResponseWriter& w);
  bool ready() const;

  Task<void> health(net::ResponseWriter& w, net::Request& r);
  Task<void> readiness(net::ResponseWriter& w, net::Request& r);
  Task<void> publicConfig(net::ResponseWriter& w, net::Request& r);
  Task<void> providerConfig(net::ResponseWriter& w, net::Request& r);
  Task<void> ircConfig(net::ResponseWriter& w, net::Request& r);
  Task<void> frontend(net::ResponseWriter& w, net::Request& r);

  // Link previews and the Nitter mirror, each bounded in time and ended by Close.
  Task<void> linkPreview(net::ResponseWriter& w, net::Request& r);
  Task<void> nitter(net::ResponseWriter& w, net::Request& r);

  // Public chat: the socket, its admission probe, one upstream attempt, one channel's history.
  Task<void> chat(net::ResponseWriter& w, net::Request& r);
  Task<void> admission(net::ResponseWriter& w, net::Request& r);
  Task<core::Result<void>> relay(const core::Scope& scope, const std::vector<std::string>& channels,
                                 readOptions options, const EventWriter& send);
  // Public lookups of the metadata service.
  Task<void> channelMetadata(net::ResponseWriter& w, net::Request& r);
  Task<void> userProfile(net::ResponseWriter& w, net::Request& r);
  Task<void> verifyVod(net::ResponseWriter& w, net::Request& r);

  Task<core::Result<void>> backfill(const core::Scope& scope, std::string channel, int limit,
                                    const EventWriter& send);

  Config cfg_;
  chatlimits::Budget budget_;
  core::TaskGroup wg_;  // its scope is the server's: chat sockets and lookups derive from it
  net::Client client_;
  core::TokenPool slots_{32};
  bool closing_ = false;
  core::TokenPool metadataSlots_{16};
  core::TokenPool previewSlots_{16};
  net::Handler static_;
  net::Authorize authorize_;  // the account service's check; empty without one
  core::Clock clock_;
  chatlimits::Timing timing_;
  core::Workers compressor_{1};  // large answers and the front end are compressed off the loop
};

}  // namespace murlow::server
