// The IRC relay: the owner lists a few public IRC networks, each usable by one Twitch
// account; that account's browser connects the relay to a network over verified TLS, joins
// approved channels, reads a bounded history and sends lines with request IDs and receipts.
// Nothing is re-sent or reconnected on its own, and a browser that stops reading loses its
// session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/token_pool.hpp"
#include "ircrelay/connection.hpp"
#include "net/http.hpp"
#include "net/router.hpp"

namespace murlow::ircrelay {

// One network of the owner's file; `password` comes from the variable `passwordEnv` names.
struct Network {
  std::string id{};
  std::string name{};
  std::string host{};
  std::int64_t port = 0;
  std::string account{};
  std::string nick{};
  std::vector<std::string> channels{};
  std::string passwordEnv{};
  std::string password{};
};

// One line of a session's history, and the receipt of a send.
struct Message {
  std::string id{};
  std::string target{};
  std::string nick{};
  std::string text{};
  std::int64_t time = 0;
  std::string delivery{};
};

// A session as the browser sees it.
struct View {
  std::string network{};
  std::string epoch{};
  std::string nick{};
  std::string state{};
  std::string detail{};
  std::vector<std::string> channels{};
  std::vector<Message> messages{};
};

// The owner's file at `path`, decoded but not yet checked; an empty path is no networks.
core::Result<std::vector<Network>> Load(const std::string& path);

struct Config {
  std::vector<Network> Networks{};
  // How long a browser may go without reading or sending before its session ends, and how
  // often that is checked.
  std::chrono::milliseconds Lease{};
  std::chrono::milliseconds SweepEvery{};
  // How long a new connection may stay silent before its first PING or PONG, and how long
  // afterwards without either.
  std::chrono::milliseconds Welcome{};
  std::chrono::milliseconds Idle{};
};

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// What tests replace: the wall clock, the environment, and how a network is reached.
struct Options {
  core::Clock Clock{};
  Getenv Env{};  // empty: the process environment
  DialSeams Seams{};
  Dial DialOverride{};  // set: used instead of the TLS dialer built from Seams
};

class session;

class Service {
 public:
  static core::Result<std::unique_ptr<Service>> New(Config cfg, const core::Scope& parent,
                                                    Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Enabled() const { return !networks_.empty(); }

  // The four relay routes; `authorize` is empty without sign-in.
  void Register(net::Router& mux, net::Authorize authorize);

  Task<core::Result<View>> Connect(const core::Scope& scope, std::string_view account,
                                   std::string_view id, std::string_view request);
  core::Result<View> Read(std::string_view account, std::string_view id);
  Task<core::Result<Message>> Send(std::string_view account, std::string_view id,
                                   std::string_view epoch, std::string_view request,
                                   std::string_view target, std::string_view text);
  Task<core::Result<void>> ChannelAction(std::string_view account, std::string_view id,
                                         std::string_view epoch, std::string_view target,
                                         std::string_view kind);
  core::Result<void> Disconnect(std::string_view account, std::string_view id,
                                std::string_view epoch);

  // Ends every session and waits for their tasks; harmless twice.
  Task<core::Result<void>> Close(const core::Scope& scope);

  // The account's networks, in file order.
  std::vector<const Network*> NetworksOf(std::string_view account) const;

 private:
  class routes;
  Service(Config cfg, const core::Scope& parent, Options options, Dial dial);
  const Network* find(std::string_view account, std::string_view id) const;
  std::shared_ptr<session> current(std::string_view id) const;
  static Task<void> sweep(Service* self, std::shared_ptr<bool> alive);

  Config cfg_;
  const std::vector<Network>& networks_;
  std::map<std::string, std::shared_ptr<session>, std::less<>> sessions_;
  core::TaskGroup wg_;
  bool closed_ = false;
  Dial dial_;
  core::Clock clock_;
  std::unique_ptr<routes> routes_;
  // False once destroyed: a sweep woken by the ending scope must not touch the service.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murlow::ircrelay
