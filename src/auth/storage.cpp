// The account check the sync store, the upload store and the IRC relay run on every request.
#include "auth/service.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

Task<std::optional<std::string>> Service::StorageAccount(net::ResponseWriter& w, net::Request& r,
                                                         bool write) {
  if (!sameHost(r) || r.Header().Get("Sec-Fetch-Site") == "cross-site" ||
      (write && !core::ConstantTimeEqual(r.Header().Get("Origin"), origin_))) {
    net::Error(w, "invalid storage origin", 403);
    co_return std::nullopt;
  }
  auto s = lookup(r);
  if (!s) {
    net::Error(w, "login required", 401);
    co_return std::nullopt;
  }
  auto guard = co_await s->mu.Lock(r.Scope());
  bool ok = false;
  if (guard) ok = co_await check(r.Scope(), *s, now());
  if (!ok) {
    net::Error(w, "session expired", 401);
    co_return std::nullopt;
  }
  if (r.Header().Get("X-Account-ID") != s->user.UserID ||
      (write && !core::ConstantTimeEqual(r.Header().Get("X-CSRF-Token"), s->csrf))) {
    net::Error(w, "account or session request changed", 403);
    co_return std::nullopt;
  }
  co_return s->user.UserID;
}

}  // namespace murlow::auth
