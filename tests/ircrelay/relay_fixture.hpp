// A relay whose networks resolve to a chosen public address that the connector routes to a
// FakeIrc on loopback, trusting only the test CA, with a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/task_group.hpp"
#include "ircrelay/relay.hpp"
#include "net/dialer.hpp"
#include "support/fake_irc.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"
#include "support/test_ca.hpp"

namespace murlow::ircrelay {

using namespace std::chrono_literals;

// A documentation-free, non-special address: what the fake resolver answers by default.
inline const char* const kPublicAddress = "93.184.216.34";

// The second approved channel mixes case and brackets, so case-mapping tests have something to
// fold. Callers vary id and account to build several networks or several owners.
inline Network TestNetwork(std::string id = "libera", std::string account = "1001") {
  return {.id = std::move(id),
          .name = "Test network",
          .host = "irc.test",
          .port = 6697,
          .account = std::move(account),
          .nick = "relaybot",
          .channels = {"#murlow", "#Other[x]"}};
}

// Networks start empty because relay() replaces them. The short sweep interval keeps lease checks
// prompt. Tests that need another welcome or idle window pass their own Config.
inline Config TestConfig(std::vector<Network> networks) {
  return {.Networks = std::move(networks),
          .Lease = 30s,
          .SweepEvery = 20ms,
          .Welcome = 30s,
          .Idle = 300s};
}

struct RelayHarness {
  testing::ManualClock clock;
  // Backs the Env option: a variable a test puts here is what the relay reads, and a name that is
  // not set comes back as nullopt.
  std::map<std::string, std::string> env;
  // Every name the relay resolves answers with these addresses, whatever host was asked for.
  std::vector<std::string> answers{kPublicAddress};
  std::uint16_t port = 0;          // where every connect goes
  std::vector<std::string> tried;  // addresses the connector was asked for

  // Wires the harness into the relay: its manual clock, env lookup, resolver and connector, plus a
  // TLS setup that trusts only the shared test CA and ignores system roots.
  Options options() {
    return {
        .Clock = clock.clock(),
        .Env = [this](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .Seams = {
            .Resolve = [this](const core::Scope&,
                              std::string) -> Task<core::Result<std::vector<asio::ip::address>>> {
              std::vector<asio::ip::address> out;
              for (const auto& a : answers) out.push_back(asio::ip::make_address(a));
              co_return out;
            },
            .Connect = [this](const core::Scope& scope, asio::ip::tcp::endpoint to,
                              std::chrono::steady_clock::duration timeout)
                -> Task<core::Result<asio::ip::tcp::socket>> {
              // Records the address the relay chose and then dials loopback at port instead. The
              // resolver's answer can then be checked while FakeIrc still receives the connection.
              tried.push_back(to.address().to_string());
              std::vector<asio::ip::tcp::endpoint> loop{
                  {asio::ip::make_address("127.0.0.1"), port}};
              co_return co_await net::ConnectFirst(scope, std::move(loop), timeout);
            },
            .TLS = {.roots_pem = testing::SharedCa().CertPem(),
                    .system_roots = net::SystemRoots::kIgnore},
        }};
  }

  // Builds a relay over base with the given networks. A failed build is reported as a test failure
  // carrying its error text and returns nullptr, so callers must check the result before using it.
  std::unique_ptr<Service> relay(const core::Scope& scope, std::vector<Network> networks,
                                 Config base = TestConfig({})) {
    base.Networks = std::move(networks);
    auto built = Service::New(std::move(base), scope, options());
    EXPECT_TRUE(built) << (built ? "" : built.error().Text());
    return built ? std::move(*built) : nullptr;
  }
};

}  // namespace murlow::ircrelay
