// The browser's two doors to the preview service: a card for a link, and the Nitter mirror.
#include <boost/url/parse.hpp>

#include "core/json_writer.hpp"
#include "net/respond.hpp"
#include "preview/service.hpp"
#include "server/server.hpp"

namespace murlow::server {

namespace {

using namespace std::chrono_literals;

// Both limits run from the request's own scope, not from taking a slot.
constexpr auto kPreviewLimit = 12s;
constexpr auto kNitterLimit = 6s;

// The caller's address without its port.
std::string callerKey(const std::string& remote) {
  // "[::1]:443" gives "::1". Without a closing bracket the address is returned whole.
  if (remote.starts_with('[')) {
    if (auto end = remote.find(']'); end != std::string::npos) return remote.substr(1, end - 1);
    return remote;
  }
  const auto colon = remote.rfind(':');
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

// A cross-site fetch is refused. A request with no Origin header passes. Otherwise the Origin's
// host and port must equal the request's Host exactly.
bool sameOrigin(const net::Request& r) {
  if (r.Header().Get("Sec-Fetch-Site") == "cross-site") return false;
  if (!r.Header().Has("Origin")) return true;
  auto origin = boost::urls::parse_uri(r.Header().Get("Origin"));
  return origin && origin->has_authority() && origin->encoded_host_and_port() == r.Host();
}

}  // namespace

Task<void> Server::linkPreview(net::ResponseWriter& w, net::Request& r) {
  if (!sameOrigin(r)) co_return net::Error(w, "same-origin preview required", 403);
  const std::string url(r.Query().Get("url"));
  if (!preview::Target(url)) co_return net::Error(w, "invalid public preview URL", 400);
  std::optional<core::TaskGroup::Token> tracked = track(w);
  if (!tracked) co_return;
  std::optional<core::TokenPool::Token> slot = previewSlots_.TryTake();
  if (!slot) co_return net::Error(w, "preview capacity reached", 503);

  // Ends with the request, the time limit or the server, whichever comes first.
  const core::Scope scope = r.Scope().WithTimeout(kPreviewLimit);
  // Binding to the server scope cancels the preview scope when the server closes. The binding is
  // held in `closing` for the whole call.
  auto closing = wg_.GetScope().Bind();
  closing.Slot().assign([scope](asio::cancellation_type) { scope.Cancel(); });
  // The key is the caller's address without its port, so one client's different ports share a key.
  auto card = co_await cfg_.Preview->LoadFor(scope, url, callerKey(r.RemoteAddr()));
  if (!card) co_return net::Error(w, "preview unavailable", 502);

  core::JsonWriter json;
  preview::WriteCard(json, *card);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "private, max-age=60");
  w.WriteHeader(200);
  w.Write(json.TakeBody());
  co_await net::Finish(w, "preview response closed");
}

// Unlike linkPreview, there is no origin check, tracking or slot here, and the host is written as
// the service returns it.
Task<void> Server::nitter(net::ResponseWriter& w, net::Request& r) {
  const core::Scope scope = r.Scope().WithTimeout(kNitterLimit);
  auto closing = wg_.GetScope().Bind();
  closing.Slot().assign([scope](asio::cancellation_type) { scope.Cancel(); });
  const std::string host = co_await cfg_.Preview->Nitter(scope);
  core::JsonWriter json;
  json.BeginObject().Field("host", host).EndObject();
  net::WriteJSON(w, 200, json);
  co_await net::Finish(w, "mirror selection response closed");
}

}  // namespace murlow::server
