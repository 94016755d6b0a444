// The account check the sync store, the upload store and the IRC relay run on every request.
#include "auth/service.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

namespace {

// The check's refusal: answered here, so the caller only stops.
std::nullopt_t refuse(net::ResponseWriter& w, std::string_view message, int status) {
  net::Error(w, message, status);
  return std::nullopt;
}

}  // namespace

Task<std::optional<std::string>> Service::StorageAccount(net::ResponseWriter& w, net::Request& r,
                                                         bool write) {
  if (!sameHost(r) || r.Header().Get("Sec-Fetch-Site") == "cross-site" ||
      (write && !core::ConstantTimeEqual(r.Header().Get("Origin"), origin_))) {
    co_return refuse(w, "invalid storage origin", 403);
  }
  auto s = lookup(r);
  if (!s) co_return refuse(w, "login required", 401);
  auto guard = co_await s->mu.Lock(r.Scope());
  bool ok = false;
  if (guard) ok = co_await check(r.Scope(), *s, now());
  if (!ok) co_return refuse(w, "session expired", 401);
  if (r.Header().Get("X-Account-ID") != s->user.UserID ||
      (write && !core::ConstantTimeEqual(r.Header().Get("X-CSRF-Token"), s->csrf))) {
    co_return refuse(w, "account or session request changed", 403);
  }
  co_return s->user.UserID;
}

}  // namespace murlow::auth
