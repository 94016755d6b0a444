#include "net/impl/server_conn.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <limits>

#include "net/token.hpp"

namespace murlow::net::detail {

namespace http = beast::http;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFillChunk = 16 * 1024;

std::string formatAddress(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Host header characters Go accepts (reg-name, IP literal, port).
bool validHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~:[]!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// A header line that starts with a space or tab (obsolete folding) in the header part of
// `data`, which is what the parser has not consumed yet.
bool foldedLine(std::string_view data) {
  if (data.starts_with("\r\n")) return false;  // the end of the header
  std::size_t end = data.find("\r\n\r\n");
  std::size_t stop = end == std::string_view::npos ? data.size() : end;
  for (std::size_t i = data.find("\r\n"); i < stop; i = data.find("\r\n", i + 2)) {
    if (i + 2 < data.size() && (data[i + 2] == ' ' || data[i + 2] == '\t')) return true;
  }
  return false;
}

}  // namespace

Conn::Conn(std::shared_ptr<ServerState> server, asio::ip::tcp::socket socket)
    : server_(std::move(server)),
      stream_(std::move(socket)),
      // The header limit plus room for one read; body bytes pass through it in pieces.
      buffer_(server_->options.max_header_bytes + 4096),
      scope_(server_->group.GetScope().Child()),
      accepted_(Clock::now()) {
  boost::system::error_code ec;
  auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_addr_ = formatAddress(remote);
  entry_ = server_->conns.insert(server_->conns.end(), this);
}

Task<void> Conn::Run(std::shared_ptr<Conn> self) {
  co_await self->serve();
  self->end();
}

void Conn::end() {
  if (!hijacked_) {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }
  scope_.Cancel();
  server_->conns.erase(entry_);
  for (auto* waiter : server_->waiters) waiter->cancel();
}

void Conn::CloseIfIdle() {
  if (idle_) scope_.Cancel();
}

bool Conn::Closing() const {
  return server_->closing || peer_gone_ || body_err_.has_value() || scope_.Done();
}

Task<void> Conn::serve() {
  const ServerOptions& opts = server_->options;
  // The first request's header time runs from the accept, so a client cannot stretch it by
  // waiting before its first byte; a kept connection's runs from the end of its idle wait.
  Clock::time_point start = accepted_;
  for (bool first = true;; first = false) {
    idle_ = true;
    if (server_->closing || scope_.Done()) co_return;
    if (!first) {
      if (buffer_.size() == 0 && !co_await waitForRequest(opts.idle_timeout)) co_return;
      start = Clock::now();
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // capped per read
    core::Scope limit = scope_.WithDeadline(start + opts.read_header_timeout);
    HeaderRead got = co_await readHeader(limit);
    if (got == HeaderRead::kTooLarge) {
      co_await refuse(431, "431 Request Header Fields Too Large");
      co_return;
    }
    if (got == HeaderRead::kMalformed) co_await refuse(400, "400 Bad Request");
    if (got != HeaderRead::kOk) co_return;
    idle_ = false;
    if (!co_await serveRequest()) co_return;
  }
}

Task<bool> Conn::waitForRequest(Clock::duration timeout) {
  core::Scope limit = scope_.WithTimeout(timeout);
  auto ec = co_await fill(limit);
  co_return !ec;
}

// Reads what has arrived into buffer_. Parsing happens on our side of the socket, never inside
// Beast's composed reads, so a cancelled read leaves nothing half done.
Task<boost::system::error_code> Conn::fill(const core::Scope& scope) {
  std::size_t room = std::min(buffer_.max_size() - buffer_.size(), kFillChunk);
  if (room == 0) co_return http::error::buffer_overflow;
  if (scope.Done()) co_return asio::error::operation_aborted;
  auto binding = scope.Bind();
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), binding.Token());
  buffer_.commit(n);
  co_return ec;
}

// Feeds the parser by hand rather than through Beast's read: its header limit applies to
// what is not parsed yet rather than to the whole header, and it joins folded lines, which
// are refused here as a smuggling risk.
Task<Conn::HeaderRead> Conn::readHeader(const core::Scope& scope) {
  const std::size_t max = server_->options.max_header_bytes;
  for (std::size_t consumed = 0;;) {
    if (buffer_.size() != 0) {
      const auto data = buffer_.data();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (foldedLine(text)) co_return HeaderRead::kMalformed;
      boost::system::error_code ec;
      std::size_t n = parser_->put(data, ec);
      buffer_.consume(n);
      consumed += n;
      if (consumed > max || ec == http::error::header_limit) co_return HeaderRead::kTooLarge;
      if (ec && ec != http::error::need_more) co_return HeaderRead::kMalformed;
      if (parser_->is_header_done()) co_return HeaderRead::kOk;
    }
    if (consumed + buffer_.size() >= max + 1) co_return HeaderRead::kTooLarge;
    if (co_await fill(scope)) co_return HeaderRead::kGone;
  }
}

std::optional<std::pair<int, std::string_view>> Conn::checkRequest(const Headers& header,
                                                                   int minor) {
  auto hosts = header.Values("Host");
  if (hosts.size() > 1) return {{400, "400 Bad Request: too many Host headers"}};
  if (hosts.empty() && minor == 1) return {{400, "400 Bad Request: missing required Host header"}};
  if (!hosts.empty() && !validHost(hosts[0]))
    return {{400, "400 Bad Request: malformed Host header"}};
  auto te = header.Values("Transfer-Encoding");
  if (!te.empty()) {
    // Only plain "chunked"; with a Content-Length as well the framing is ambiguous.
    if (te.size() > 1 || !EqualFold(TrimSpace(te[0]), "chunked") || minor == 0) {
      return {{501, "501 Not Implemented: unsupported transfer encoding"}};
    }
    if (header.Has("Content-Length")) return {{400, "400 Bad Request: conflicting framing"}};
  }
  // Bodies are read as sent: a compressed one could unpack to any size.
  for (std::string_view coding : header.Values("Content-Encoding")) {
    if (!EqualFold(TrimSpace(coding), "identity")) {
      return {{415, "415 Unsupported Media Type: compressed request bodies are not accepted"}};
    }
  }
  if (header.Has("Expect")) {
    if (minor == 1 && EqualFold(TrimSpace(header.Get("Expect")), "100-continue")) {
      expect_continue_ = true;
    } else {
      return {{417, "417 Expectation Failed"}};
    }
  }
  return std::nullopt;
}

Task<bool> Conn::serveRequest() {
  auto& msg = parser_->get();
  ++request_id_;
  expect_continue_ = continue_sent_ = false;
  body_err_.reset();
  if (msg.version() / 10 != 1) {
    co_await refuse(505, "505 HTTP Version Not Supported");
    co_return false;
  }
  int minor = msg.version() % 10 == 0 ? 0 : 1;
  Headers header;
  for (const auto& field : msg) header.Add(field.name_string(), field.value());
  if (auto bad = checkRequest(header, minor)) {
    co_await refuse(bad->first, bad->second);
    co_return false;
  }
  request_scope_ = scope_.Child();
  auto request =
      Request::New(*request_scope_, std::string(msg.method_string()), std::string(msg.target()),
                   std::move(header), std::make_unique<ConnBody>(shared_from_this(), request_id_));
  if (!request) {
    co_await refuse(400, "400 Bad Request");
    co_return false;
  }
  request->SetRemoteAddr(remote_addr_);
  request->SetProtoMinor(minor);

  ConnResponse w(*this, request->Method() == "HEAD", minor, msg.keep_alive());
  if (parser_->is_done()) deferWatch();
  handling_ = true;
  co_await server_->handler(w, *request);
  handling_ = false;
  if (w.IsHijacked()) co_return false;
  auto finished = co_await w.Finish();
  co_await stopWatch();
  request_scope_->Cancel();
  request_scope_.reset();
  bool keep = finished && !w.CloseAfter() && !Closing() && parser_->is_done();
  if (!keep) co_await linger();
  co_return keep;
}

Task<void> Conn::refuse(int status, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), body);
  // Named, not braced in the await: GCC 12 cannot build an initializer list there.
  std::vector<asio::const_buffer> buffers{asio::buffer(out)};
  (void)co_await Write(buffers, Clock::now() + server_->options.read_header_timeout);
  co_await linger();
}

// Half-closes, then reads what the client still sends for a moment, so that closing with
// unread input does not reset the connection before the client has read our answer.
Task<void> Conn::linger() {
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  core::Scope limit = scope_.WithTimeout(server_->options.linger);
  std::array<char, 4096> sink;
  for (std::size_t total = 0; total < server_->options.max_discard_bytes && !limit.Done();) {
    auto binding = limit.Bind();
    auto [e, n] = co_await stream_.async_read_some(asio::buffer(sink), binding.Token());
    if (e) break;
    total += n;
  }
}

Task<void> Conn::sendContinue() {
  if (!expect_continue_ || continue_sent_) co_return;
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::vector<asio::const_buffer> buffers{asio::buffer(kContinue)};
  (void)co_await Write(buffers, std::nullopt);
}

Task<core::Result<std::string>> Conn::ReadBody(std::uint64_t request, std::size_t limit,
                                               std::optional<Clock::time_point> deadline) {
  auto keep = shared_from_this();
  if (request != request_id_ || hijacked_ || !request_scope_) {
    co_return core::Error("http: body read after the request ended");
  }
  if (body_err_) co_return *body_err_;
  if (parser_->is_done()) co_return std::string();
  if (auto length = parser_->content_length(); length && *length > limit) {
    body_err_ = ErrBodyTooLarge;
    co_return ErrBodyTooLarge;
  }
  co_await sendContinue();
  std::optional<core::Scope> limited;
  if (deadline) limited = scope_.WithDeadline(*deadline);
  const core::Scope& scope = limited ? *limited : scope_;
  std::string out;
  bool need_more = false;  // the parser waits for bytes that have not arrived
  while (!parser_->is_done()) {
    // One byte past the cap tells a body that is too large from one that fits exactly.
    std::size_t room = limit - out.size();
    std::size_t want = room >= kReadChunk ? kReadChunk : room + 1;
    // A stated length needs no more room than what is left of it.
    if (const auto left = parser_->content_length_remaining(); left && *left > 0) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *left));
    }
    std::size_t old = out.size();
    out.resize(old + want);
    auto& body = parser_->get().body();
    body.data = out.data() + old;
    body.size = want;
    body.more = true;
    boost::system::error_code ec;
    if (buffer_.size() == 0 || need_more) {
      ec = co_await fill(scope);
      if (ec == asio::error::eof) parser_->put_eof(ec);  // a cut body is an error
    }
    need_more = false;
    if (!ec && buffer_.size() != 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      need_more = ec == http::error::need_more;
      if (need_more || ec == http::error::need_buffer) ec = {};
    }
    out.resize(old + (want - body.size));
    if (ec) {
      body_err_ = scope.Cause("read request body", ec);
      co_return *body_err_;
    }
    if (out.size() > limit) {
      body_err_ = ErrBodyTooLarge;
      co_return ErrBodyTooLarge;
    }
  }
  startWatch();
  co_return out;
}

Task<bool> Conn::DiscardBody() {
  if (!parser_ || parser_->is_done()) co_return true;
  // A client waiting for "100 Continue" will not send the body at all.
  if (body_err_ || (expect_continue_ && !continue_sent_)) co_return false;
  auto drained = co_await ReadBody(request_id_, server_->options.max_discard_bytes,
                                   Clock::now() + server_->options.read_header_timeout);
  co_return drained.has_value();
}

Task<core::Result<void>> Conn::Write(const std::vector<asio::const_buffer>& buffers,
                                     std::optional<Clock::time_point> deadline) {
  auto keep = shared_from_this();
  if (hijacked_) co_return ErrHijacked;
  std::optional<core::Scope> limited;
  if (deadline) limited = scope_.WithDeadline(*deadline);
  const core::Scope& scope = limited ? *limited : scope_;
  if (scope.Done()) co_return *scope.Err();
  auto binding = scope.Bind();
  auto [ec, n] = co_await asio::async_write(stream_, buffers, binding.Token());
  if (ec) {
    // A connection that failed a write is gone for the handler as well.
    peer_gone_ = true;
    if (request_scope_) request_scope_->Cancel();
    co_return scope.Cause("write response", ec);
  }
  co_return core::Ok();
}

// Most handlers answer without waiting on anything, and a watch would cost them a read and
// its cancellation: it starts once the handler has let the loop run.
void Conn::deferWatch() {
  asio::post(stream_.get_executor(), [self = shared_from_this(), request = request_id_] {
    if (self->handling_ && self->request_id_ == request) self->startWatch();
  });
}

void Conn::startWatch() {
  // Bytes of a next request already here say the client is still there.
  if (watching_ || hijacked_ || buffer_.size() != 0) return;
  watching_ = true;
  auto self = shared_from_this();
  stream_.async_read_some(
      buffer_.prepare(4096),
      asio::bind_cancellation_slot(watch_signal_.slot(),
                                   [self](boost::system::error_code ec, std::size_t n) {
                                     self->buffer_.commit(n);
                                     self->watching_ = false;
                                     if ((ec || n == 0) && !self->watch_stopping_) {
                                       self->peer_gone_ = true;
                                       if (self->request_scope_) self->request_scope_->Cancel();
                                     }
                                     if (self->watch_waiter_) self->watch_waiter_->cancel();
                                   }));
}

Task<void> Conn::stopWatch() {
  if (!watching_) co_return;
  watch_stopping_ = true;
  watch_signal_.emit(asio::cancellation_type::terminal);
  while (watching_) {
    asio::steady_timer wake(stream_.get_executor(), asio::steady_timer::time_point::max());
    watch_waiter_ = &wake;
    co_await wake.async_wait(kAwaitTuple);
    watch_waiter_ = nullptr;
  }
  watch_stopping_ = false;
}

Task<core::Result<std::shared_ptr<Hijacked>>> Conn::Hijack() {
  auto keep = shared_from_this();
  if (hijacked_) co_return ErrHijacked;
  co_await stopWatch();
  if (peer_gone_ || request_scope_->Done()) co_return core::Error("http: client went away");
  hijacked_ = true;
  co_return std::make_shared<Hijacked>(Hijacked{std::move(stream_), std::move(buffer_)});
}

}  // namespace murlow::net::detail
