// The server's insides: its shared state, one connection, and the response writer a
// connection hands to handlers. Included by server*.cpp and websocket_accept.cpp only.
//
// A connection is one task that reads a request, runs the handler, finishes the response and
// goes round again. Beside it, between the end of a request body and the end of the handler,
// a background read watches for the client going away (it keeps any bytes it reads for the
// next request). Handlers reach the connection only through ConnBody and ConnResponse.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <list>
#include <optional>
#include <vector>

#include "core/task_group.hpp"
#include "net/http.hpp"
#include "net/server.hpp"

namespace murlow::net {

namespace beast = boost::beast;

struct Hijacked {
  beast::tcp_stream stream;
  // Bytes that arrived after the request, not yet consumed.
  beast::flat_buffer buffer;
};

namespace detail {

class Conn;

struct ServerState {
  ServerState(const core::Scope& parent, Handler h, ServerOptions o)
      : handler(std::move(h)), options(o), group(parent) {}

  Handler handler;
  ServerOptions options;
  core::TaskGroup group;  // its scope is the server's; it owns the connection tasks
  std::optional<asio::ip::tcp::acceptor> acceptor;
  bool closing = false;
  std::list<Conn*> conns;
  std::list<asio::steady_timer*> waiters;  // Shutdown, woken when a connection ends
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(std::shared_ptr<ServerState> server, asio::ip::tcp::socket socket);
  static Task<void> Run(std::shared_ptr<Conn> self);
  // Shutdown: a connection waiting for (or reading) a request is closed.
  void CloseIfIdle();

  // For ConnBody and ConnResponse.
  Task<core::Result<std::string>> ReadBody(std::uint64_t request, std::size_t limit,
                                           std::optional<Clock::time_point> deadline);
  // Drains an unread body before the response; false when the connection cannot be kept.
  Task<bool> DiscardBody();
  Task<core::Result<void>> Write(const std::vector<asio::const_buffer>& buffers,
                                 std::optional<Clock::time_point> deadline);
  Task<core::Result<std::shared_ptr<Hijacked>>> Hijack();
  // The connection closes after this response.
  bool Closing() const;
  // The wall-clock time of the server's clock, for the Date header.
  core::Clock::TimePoint Now() const { return server_->options.clock.Now(); }

 private:
  Task<void> serve();
  Task<bool> waitForRequest(Clock::duration timeout);
  Task<boost::system::error_code> fill(const core::Scope& scope);
  enum class HeaderRead { kOk, kTooLarge, kMalformed, kGone };
  Task<HeaderRead> readHeader(const core::Scope& scope);
  Task<bool> serveRequest();
  std::optional<std::pair<int, std::string_view>> checkRequest(const Headers& header, int minor);
  Task<void> refuse(int status, std::string_view body);
  Task<void> sendContinue();
  Task<void> linger();
  void deferWatch();
  void startWatch();
  Task<void> stopWatch();
  void end();

  std::shared_ptr<ServerState> server_;
  std::list<Conn*>::iterator entry_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_addr_;
  core::Scope scope_;  // the connection's; a child of the server's
  Clock::time_point accepted_;
  bool idle_ = true;
  bool hijacked_ = false;
  bool peer_gone_ = false;

  // The request being served.
  std::uint64_t request_id_ = 0;
  std::optional<beast::http::request_parser<beast::http::buffer_body>> parser_;
  std::optional<core::Scope> request_scope_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::optional<core::Error> body_err_;  // the body is not consumed and never will be

  // The background read that watches for the client going away.
  bool handling_ = false;  // the handler of request_id_ runs
  bool watching_ = false;
  bool watch_stopping_ = false;
  asio::cancellation_signal watch_signal_;
  asio::steady_timer* watch_waiter_ = nullptr;
};

class ConnBody final : public Request::Body {
 public:
  ConnBody(std::shared_ptr<Conn> conn, std::uint64_t request)
      : conn_(std::move(conn)), request_(request) {}
  Task<core::Result<std::string>> ReadAll(
      std::size_t limit, std::optional<Request::Clock::time_point> deadline) override {
    return conn_->ReadBody(request_, limit, deadline);
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::uint64_t request_;
};

class ConnResponse final : public ResponseWriter {
 public:
  ConnResponse(Conn& conn, bool head_request, int proto_minor, bool keep_alive)
      : conn_(conn), head_request_(head_request), minor_(proto_minor), close_(!keep_alive) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  void WriteShared(std::shared_ptr<const void> owner, std::string_view bytes) override;
  Task<core::Result<void>> Flush() override { return send(false); }
  Task<core::Result<void>> Finish() override { return send(true); }
  void SetWriteDeadline(Clock::time_point deadline) override { deadline_ = deadline; }
  Task<core::Result<std::shared_ptr<Hijacked>>> Hijack() override;

  bool CloseAfter() const { return close_; }
  bool IsHijacked() const { return hijacked_; }

 private:
  bool bodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }
  // The part of `bytes` that fits the declared length, counted as written; empty when no body
  // is sent.
  std::string_view accept(std::string_view bytes);
  std::string head(bool final);
  Task<core::Result<void>> send(bool final);

  Conn& conn_;
  bool head_request_;
  int minor_;
  bool close_;
  Headers header_;
  Headers sent_;  // header_ as it was at WriteHeader
  int status_ = 0;
  std::optional<std::uint64_t> declared_;  // Content-Length set by the handler
  std::string body_;                       // written, not yet sent
  // Written by WriteShared while body_ was empty: sent from where it is, kept alive by owner.
  std::string_view shared_;
  std::shared_ptr<const void> shared_owner_;
  std::uint64_t written_ = 0;  // body bytes accepted so far
  bool head_sent_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool hijacked_ = false;
  std::optional<core::Error> err_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace detail
}  // namespace murlow::net
