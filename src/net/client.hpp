// HTTP client: HTTP/1.1 requests over plain TCP or TLS, for every service that calls out.
//
// Each service owns a Client (copies share one idle pool). Every request is bounded: an
// overall timeout covers dial, TLS handshake, writing, headers and body; the body is read
// into memory only up to a cap (beyond it the request fails with ErrResponseTooLarge, or keeps
// the first bytes where the request asks for that); ending the caller's scope aborts it at
// once. Redirects are answered as they are unless the policy follows them, each one checked.
// Connections are dialled through a pluggable Dialer (public-only dialers for addresses
// chosen by strangers) and, once an answer was read completely, kept idle per scheme, host
// and port for the next request to the same place.
//
// Build a ClientRequest in a statement of its own, not braced inside the co_await: GCC 12
// destroys such temporaries of a co_await expression twice (so also no `co_await
// Client::New(...).value().Get(...)`).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "net/dialer.hpp"
#include "net/headers.hpp"
#include "net/tls.hpp"

namespace murlow::net {

// The body passed its limit: by its declared length or by the bytes that arrived.
inline const core::Error ErrResponseTooLarge{"response body exceeds limit"};
// The declared length alone passed the limit (also Is(ErrResponseTooLarge)); nothing was read.
inline const core::Error ErrDeclaredResponseTooLarge =
    core::Error::Wrap("declared length", ErrResponseTooLarge);
// One more redirect than the policy follows.
inline const core::Error ErrTooManyRedirects{"too many redirects"};

namespace detail {
struct ClientState;
}

enum class Overflow {
  kFail,  // a body over the limit fails the request
  // Keeps the first `limit` bytes, stops reading and marks the answer truncated; a body that
  // breaks off after the headers is answered as far as it came, marked incomplete.
  kTruncate,
};

struct ClientRequest {
  std::string method = "GET";
  std::string url{};  // http or https
  Headers headers{};
  std::string body{};
  // Replaces the client's body limit for this request.
  std::optional<std::size_t> body_limit{};
  Overflow overflow = Overflow::kFail;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;          // of the request that got this answer, after redirects
  bool truncated = false;   // the body was cut at its limit (Overflow::kTruncate)
  bool incomplete = false;  // the body failed to arrive whole (Overflow::kTruncate)
};

// Sees each redirect before it is followed, with how many were followed already; an error
// ends the request with that error.
using RedirectCheck = std::function<core::Result<void>(const ClientRequest& next, int followed)>;

struct RedirectPolicy {
  // Redirects followed at most; 0 answers a redirect as it is. One more: ErrTooManyRedirects.
  int follow = 0;
  RedirectCheck check{};
};

struct ClientOptions {
  using Duration = std::chrono::steady_clock::duration;
  // Each request, redirects included, from dial to the body's last byte.
  Duration timeout = std::chrono::seconds(30);
  std::size_t body_limit = 1 << 20;
  RedirectPolicy redirects{};
  Dialer dial{};  // NewDialer() when empty
  TlsOptions tls{};
  // Optional tighter limits of single steps (zero: the overall timeout alone).
  Duration tls_handshake_timeout{};
  Duration header_timeout{};  // from the request written to the answer's headers read
  // Idle connections kept per scheme, host and port, in all, and how long each may wait.
  std::size_t idle_per_host = 2;
  std::size_t max_idle = 16;
  Duration idle_timeout = std::chrono::seconds(90);
  std::string user_agent = "murlow";  // sent unless the request has one; empty: none
};

class Client {
 public:
  // Fails only when the TLS roots cannot be loaded.
  static core::Result<Client> New(ClientOptions options = {});

  Task<core::Result<ClientResponse>> Do(const core::Scope& scope, ClientRequest request) const;
  Task<core::Result<ClientResponse>> Get(const core::Scope& scope, std::string url,
                                         Headers headers = {}) const;
  // A POST with Content-Type application/x-www-form-urlencoded.
  Task<core::Result<ClientResponse>> PostForm(
      const core::Scope& scope, std::string url,
      const std::vector<std::pair<std::string, std::string>>& form, Headers headers = {}) const;
  // A POST with Content-Type application/json.
  Task<core::Result<ClientResponse>> PostJson(const core::Scope& scope, std::string url,
                                              std::string json, Headers headers = {}) const;

  void CloseIdleConnections() const;
  std::size_t IdleConnections() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

// application/x-www-form-urlencoded: "a=1&b=x+y", keys and values percent-encoded.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace murlow::net
