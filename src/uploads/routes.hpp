// The upload routes of one registration, owned by the store. Package-internal.
#pragma once

#include <optional>
#include <string>

#include "net/http.hpp"
#include "net/router.hpp"
#include "net/write_gate.hpp"

namespace murlow::uploads {

class Store;

class routes {
 public:
  routes(Store& store, net::Authorize authorize);
  void Register(net::Router& mux);

 private:
  Task<void> handleConfig(net::ResponseWriter& w, net::Request& r);
  Task<void> handleList(net::ResponseWriter& w, net::Request& r);
  Task<void> handlePost(net::ResponseWriter& w, net::Request& r);
  Task<void> handleDelete(net::ResponseWriter& w, net::Request& r);
  Task<void> handleImage(net::ResponseWriter& w, net::Request& r);
  // The account check of the routes that have one; nothing when it has answered.
  Task<std::optional<std::string>> account(net::ResponseWriter& w, net::Request& r, bool write);

  Store& store_;
  net::Authorize authorize_;
  net::WriteGate gate_;
};

}  // namespace murlow::uploads
