/*
 * Runs a net::Server for a test: the constructor listens and spawns Serve into tasks_,
 * BeginShutdown adds a shutdown task to the same group, and Stop closes the server, joins the
 * group and returns what Serve returned.
 */
#include "support/serving.hpp"

#include <gtest/gtest.h>

namespace murlow::testing {

Serving::Serving(const core::Scope& scope, net::Handler handler, net::ServerOptions options)
    : server_(scope, std::move(handler), options), tasks_(scope) {
  auto listening = server_.Listen("127.0.0.1:0");
  EXPECT_TRUE(listening) << listening.error().Text();
  address_ = server_.Address();
  tasks_.Spawn([](net::Server& server, std::optional<core::Result<void>>& out) -> Task<void> {
    out = co_await server.Serve();
  }(server_, served_));
}

void Serving::BeginShutdown(core::Scope scope) {
  tasks_.Spawn([](net::Server& server, core::Scope scope,
                  std::optional<core::Result<void>>& out) -> Task<void> {
    out = co_await server.Shutdown(scope);
  }(server_, std::move(scope), shutdown_));
}

Task<core::Result<void>> Serving::Stop() {
  co_await server_.Close();
  co_await tasks_.Wait();
  // Close makes Serve return and Wait joins the task that stores its result, so served_ is always
  // set by this point.
  co_return *served_;
}

}  // namespace murlow::testing
