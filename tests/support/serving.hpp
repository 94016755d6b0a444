// A net::Server on 127.0.0.1, port 0, serving one handler for the length of a test.
#pragma once

#include <optional>
#include <string>

#include "core/task_group.hpp"
#include "net/server.hpp"

namespace murlow::testing {

class Serving {
 public:
  // Listens at once and serves on a task of its own; a failure to listen fails the test.
  Serving(const core::Scope& scope, net::Handler handler, net::ServerOptions options = {});

  const std::string& Address() const { return address_; }
  net::Server& Server() { return server_; }
  // Closes the server (if Shutdown did not) and waits for Serve to return; its result.
  Task<core::Result<void>> Stop();

  // Starts a graceful shutdown bounded by `limit` on a task of its own.
  void BeginShutdown(core::Scope scope);
  // Empty while the shutdown runs.
  const std::optional<core::Result<void>>& ShutdownResult() const { return shutdown_; }
  // Waits until the shutdown and Serve have returned.
  Task<void> WaitShutdown() { co_await tasks_.Wait(); }

 private:
  net::Server server_;
  core::TaskGroup tasks_;
  std::string address_;
  std::optional<core::Result<void>> served_;
  std::optional<core::Result<void>> shutdown_;
};

}  // namespace murlow::testing
