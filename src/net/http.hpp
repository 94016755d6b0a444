// The server's view of one HTTP exchange, shaped after Go's net/http so handlers read like the
// pseudo-code they implement: a Handler is a coroutine of (ResponseWriter&, Request&).
//
// Request carries what arrived (method, target, decoded path, query, headers, cookies, remote
// address, path values set by the router) and a Scope that ends when the client goes away,
// the server closes, or the handler returns. The body is read on demand through a size cap.
//
// ResponseWriter buffers what the handler writes. Finish() sends the rest and ends the
// response (with Content-Length when nothing was flushed before); Flush() sends what is
// buffered now (chunked unless the handler set Content-Length). Write errors surface from
// Flush and Finish, so a handler can log them. Handlers that write more than a few tens of
// KiB flush between writes, which keeps the buffer of each connection small.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "net/headers.hpp"

namespace murlow::net {

inline const core::Error ErrBodyTooLarge{"http: request body too large"};
inline const core::Error ErrHijacked{"http: connection has been hijacked"};
inline const core::Error ErrNotHijackable{"http: response cannot take the connection over"};
inline const core::Error ErrContentLength{"http: body length differs from Content-Length"};

// "OK", "Not Found", ...; "" for codes without a text.
std::string_view StatusText(int status);

// Query parameters in order of first appearance; a repeated key keeps all its values in order.
class QueryValues {
 public:
  struct Entry {
    std::string key;
    std::vector<std::string> values;
  };

  // Like Go's url.ParseQuery: "+" is a space; pairs with a bad escape or a ";" are dropped.
  static QueryValues Parse(std::string_view raw);

  // The first value of `key`, or "".
  std::string_view Get(std::string_view key) const;
  // Every value of `key`; empty when absent.
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // Distinct keys.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  // "a=1&b=x+y", keys sorted as Go's Encode does.
  std::string Encode() const;

 private:
  std::vector<Entry> entries_;
};

// Percent-decoding; fails on a malformed escape. `plus_is_space` for query components.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);
// Percent-encoding of a query component (space as "+").
std::string QueryEscape(std::string_view s);

class Request {
 public:
  using Clock = std::chrono::steady_clock;

  // Where the body comes from: the connection, or a text in tests.
  class Body {
   public:
    virtual ~Body() = default;
    // The rest of the body; ErrBodyTooLarge once more than `limit` bytes arrive.
    virtual Task<core::Result<std::string>> ReadAll(std::size_t limit,
                                                    std::optional<Clock::time_point> deadline) = 0;
  };

  // `target` is origin-form ("/path?query") or an absolute http(s) URL; anything else, or a
  // malformed escape in the path, fails. A null `body` is an empty one.
  static core::Result<Request> New(core::Scope scope, std::string method, std::string target,
                                   Headers header, std::unique_ptr<Body> body = nullptr);

  const std::string& Method() const { return method_; }
  // The request target as sent.
  const std::string& Target() const { return target_; }
  // The decoded path, and the path as sent (escapes kept).
  const std::string& Path() const { return path_; }
  const std::string& EscapedPath() const { return escaped_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  const QueryValues& Query() const { return query_; }
  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }
  // The Host header (port included), or the host of an absolute target.
  const std::string& Host() const { return host_; }
  // The value of the first well-formed cookie called `name`.
  std::optional<std::string> Cookie(std::string_view name) const;
  // "ip:port", "[v6]:port" for IPv6.
  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  // HTTP/1.x minor version: 1 or 0.
  int ProtoMinor() const { return proto_minor_; }
  void SetProtoMinor(int minor) { proto_minor_ = minor; }

  // A wildcard of the matched route pattern, or "" (set by the router).
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // Ends when the client goes away, the server closes, or the handler returns.
  const core::Scope& Scope() const { return scope_; }

  // Reads the whole (remaining) body, at most `limit` bytes, else fails with ErrBodyTooLarge.
  Task<core::Result<std::string>> ReadBody(std::size_t limit);
  // Later body reads fail once `deadline` passes.
  void SetReadDeadline(Clock::time_point deadline) { read_deadline_ = deadline; }

 private:
  explicit Request(core::Scope scope) : scope_(std::move(scope)) {}

  std::string method_, target_, path_, escaped_path_, raw_query_, host_;
  std::string remote_addr_;
  int proto_minor_ = 1;
  QueryValues query_;
  Headers header_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  core::Scope scope_;
  std::unique_ptr<Body> body_;
  std::optional<Clock::time_point> read_deadline_;
};

// What a protocol switch takes over: the socket and bytes already read past the request
// (net/hijack.hpp).
struct Hijacked;

class ResponseWriter {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ResponseWriter() = default;

  // The headers to send; changes after WriteHeader are not sent.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Write and Flush imply 200.
  virtual void WriteHeader(int status) = 0;
  // Buffers body bytes (dropped for HEAD, 204 and 304).
  virtual void Write(std::string_view bytes) = 0;
  // Write for bytes that stay unchanged while `owner` lives: a writer may send them from
  // where they are rather than copy them.
  virtual void WriteShared(std::shared_ptr<const void> owner, std::string_view bytes) {
    (void)owner;
    Write(bytes);
  }
  // Sends the status, headers and buffered bytes now.
  virtual Task<core::Result<void>> Flush() = 0;
  // Ends the response; harmless twice. The error says why the response could not be sent.
  virtual Task<core::Result<void>> Finish() = 0;
  // Later writes fail once `deadline` passes; writers without deadlines ignore it.
  virtual void SetWriteDeadline(Clock::time_point deadline) { (void)deadline; }
  // Takes the connection over (protocol switch) before anything was sent. After it, the
  // writer sends nothing.
  virtual Task<core::Result<std::shared_ptr<Hijacked>>> Hijack();
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// The account check handed to the per-account stores: the signed-in account's ID, or nothing
// when it has already answered the request. `write` also demands the origin and anti-forgery
// checks. Empty when the process runs without an account service.
using Authorize =
    std::function<Task<std::optional<std::string>>(ResponseWriter&, Request&, bool write)>;

}  // namespace murlow::net
