// The sync routes: browsers read their account's snapshot and replace or delete its document
// with optimistic concurrency (ETag and If-Match) and a request ID on every change. One set
// per registration, owned by the store. Package-internal.
#pragma once

#include <optional>
#include <string>

#include "core/scope.hpp"
#include "core/workers.hpp"
#include "devicesync/change_request.hpp"
#include "devicesync/document.hpp"
#include "net/http.hpp"
#include "net/router.hpp"
#include "net/write_gate.hpp"

namespace murlow::devicesync {

class Store;

class routes {
 public:
  routes(Store& store, core::Workers& workers, net::Authorize authorize);
  void Register(net::Router& mux);

 private:
  // A change body decoded and, for PUT, its document checked.
  struct checkedChange {
    changeRequest request;
    std::optional<Document> document;
  };

  Task<void> serveConfig(net::ResponseWriter& w, net::Request& r);
  Task<void> serveSync(net::ResponseWriter& w, net::Request& r);
  Task<void> change(net::ResponseWriter& w, net::Request& r, std::string account);
  // The revision the change replaces, from If-Match, with a JSON media type; nothing when
  // refused.
  static std::optional<std::string> expectedRevision(net::ResponseWriter& w, const net::Request& r);
  // Decodes the body and checks its document on the worker pool; nothing when refused.
  Task<std::optional<checkedChange>> checkBody(net::ResponseWriter& w, const std::string& body,
                                               bool put);
  Task<void> apply(net::ResponseWriter& w, core::Scope scope, std::string account,
                   std::string expected, checkedChange c);

  Store& store_;
  core::Workers& workers_;
  net::Authorize authorize_;
  net::WriteGate gate_;
};

}  // namespace murlow::devicesync
