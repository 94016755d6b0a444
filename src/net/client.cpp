/*
 * Carries out HTTP/1.1 requests for a shared Client whose copies hold one ClientState. run
 * validates the request, applies the overall timeout and follows redirects. Each hop goes through
 * roundTrip, which takes an idle connection or dials a new one, then calls exchange to write the
 * request and hand-parse the answer from the connection's buffer. A connection whose answer was
 * read completely and may be kept alive goes back to the pool through Put. A reused connection
 * that failed before any answer bytes arrived is retried once on a fresh connection, for
 * replayable methods only.
 */
#include "net/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <variant>

#include "net/impl/close_on_end.hpp"
#include "net/impl/target.hpp"

namespace murlow::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using core::Error;
using core::Result;
using core::Scope;
using Clock = std::chrono::steady_clock;

namespace detail {

// One connection, plain or TLS, with the bytes read past the last answer.
struct ClientConn {
  explicit ClientConn(Socket s) : stream(std::move(s)) {}
  ClientConn(Socket s, ssl::context& ctx)
      : stream(std::in_place_type<TlsSocket>, std::move(s), ctx) {}

  Socket& socket() {
    // Both variants end in the same TCP socket, so the pool and the close guards work the same way
    // for plain and TLS connections.
    if (auto* tls = std::get_if<TlsSocket>(&stream)) return tls->next_layer();
    return std::get<Socket>(stream);
  }
  void Close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }
  // Fit for another request: the peer has neither closed it nor sent anything unasked.
  bool Quiet() {
    // Leftover bytes mean the peer sent more than was asked for. The non-blocking peek returns 0
    // when the peer has closed, data when something unasked arrived, and EAGAIN only when the
    // connection is quiet and still open.
    if (buffer.size() != 0 || !socket().is_open()) return false;
    char c;
    const auto n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // The buffer outlives one exchange because the parser consumes only what belongs to the current
  // answer.
  std::variant<Socket, TlsSocket> stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
};

struct ClientState {
  // Tries the newest connection first. Each connection popped that has expired or is not quiet is
  // dropped when its unique_ptr goes out of scope, and an emptied key is erased.
  std::unique_ptr<ClientConn> Take(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    std::unique_ptr<ClientConn> found;
    auto& list = it->second;
    while (!list.empty() && !found) {
      std::unique_ptr<ClientConn> c = std::move(list.back());
      list.pop_back();
      if (Clock::now() - c->idle_since < options.idle_timeout && c->Quiet()) found = std::move(c);
    }
    if (list.empty()) idle.erase(it);
    return found;
  }

  void Put(const std::string& key, std::unique_ptr<ClientConn> conn) {
    // With pooling switched off, the connection is destroyed here instead of being kept.
    if (options.idle_per_host == 0 || options.max_idle == 0) return;
    const auto now = Clock::now();
    conn->idle_since = now;
    auto& list = idle[key];
    list.push_back(std::move(conn));
    while (list.size() > options.idle_per_host) list.pop_front();
    // Callers reaching many hosts (previews) must not pile up sockets: drop what expired,
    // then the longest idle until the total fits.
    std::size_t total = 0;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& conns = it->second;
      // Each deque is kept oldest-first, so expired entries are always at the front.
      while (!conns.empty() && now - conns.front()->idle_since >= options.idle_timeout) {
        conns.pop_front();
      }
      total += conns.size();
      it = conns.empty() ? idle.erase(it) : std::next(it);
    }
    // Evicts the connection that has been idle longest across all hosts, one per loop. With
    // max_idle 16 and 18 left, two are removed. Comparing only the fronts is enough because each
    // front is that host's oldest.
    for (; total > options.max_idle; --total) {
      auto oldest = std::min_element(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
        return a.second.front()->idle_since < b.second.front()->idle_since;
      });
      oldest->second.pop_front();
      if (oldest->second.empty()) idle.erase(oldest);
    }
  }

  ClientOptions options;
  std::shared_ptr<ssl::context> tls;
  std::map<std::string, std::deque<std::unique_ptr<ClientConn>>> idle;  // newest last
};

}  // namespace detail

namespace {

using detail::ClientConn;
using detail::ClientState;
using StatePtr = std::shared_ptr<ClientState>;
using impl::Target;

// How much of a body of unknown length one read may take at a time.
constexpr std::size_t kBodyStep = 16 * 1024;
// The header limit bounds the whole head; the step is how much one read may add while the head is
// still incomplete.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kHeaderStep = 4096;

// Rejects a malformed method or header before any wire text is built, so requestText can append
// these values as they are.
Result<void> validate(const ClientRequest& req) {
  if (!impl::IsToken(req.method)) return Error("invalid request method");
  for (const auto& [name, value] : req.headers) {
    if (!impl::IsToken(name) || !impl::IsFieldValue(value)) return Error("invalid request header");
  }
  return core::Ok();
}

// The request as it goes on the wire, head and body in one piece so that it leaves in one
// write (one TLS record). Method and fields were checked by validate; framing is ours to state.
std::string requestText(const ClientRequest& req, const Target& t, const ClientOptions& o) {
  std::string_view host = t.authority;
  for (const auto& [name, value] : req.headers) {
    // A caller's Host header replaces the target's authority; when there are several, the last one
    // wins.
    if (EqualFold(name, "Host")) host = value;
  }
  std::string out;
  out.reserve(128 + t.resource.size() + host.size() + req.body.size());
  out.append(req.method).append(" ").append(t.resource).append(" HTTP/1.1\r\nHost: ");
  out.append(host).append("\r\n");
  if (!o.user_agent.empty() && !req.headers.Has("User-Agent")) {
    out.append("User-Agent: ").append(o.user_agent).append("\r\n");
  }
  for (const auto& [name, value] : req.headers) {
    // These are skipped because the code writes its own Host and states the length itself.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Host")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // An empty POST, PUT or PATCH still gets "Content-Length: 0", so the peer does not wait for a
  // body.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  out.append("\r\n").append(req.body);
  return out;
}

struct Outcome {
  Result<ClientResponse> response = Error("no answer");
  bool reusable = false;
  bool answered = false;  // answer bytes arrived: the request must not be sent again
};

// The parser is fed from the connection's buffer by hand: the composed reads of Beast cost
// more than the parsing, and the buffer keeps what arrives past this answer.
template <class Stream>
Task<boost::system::error_code> fill(Stream& stream, ClientConn& conn, std::size_t most) {
  // The read can take at most `most` bytes into the buffer's free space; whatever arrived is
  // committed before the error is returned.
  auto [ec, n] = co_await stream.async_read_some(conn.buffer.prepare(most), kAwaitTuple);
  conn.buffer.commit(n);
  co_return ec;
}

// Writes the request and reads its answer on an open connection.
template <class Stream>
Task<Outcome> exchange(Scope scope, Stream& stream, ClientConn& conn, const ClientRequest& req,
                       const Target& t, const ClientOptions& o) {
  Outcome out;
  {
    const std::string text = requestText(req, t, o);
    impl::CloseOnEnd guard(scope, conn.socket());
    // The guard covers only the write, under the request's own scope.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kAwaitTuple);
    if (ec) {
      out.response = scope.Cause("write request", ec);
      co_return out;
    }
  }

  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // counted below
  // Without this, a HEAD answer's Content-Length would make the parser wait for a body that never
  // comes.
  if (req.method == "HEAD") parser.skip(true);
  {
    const Scope phase = o.header_timeout.count() > 0 ? scope.WithTimeout(o.header_timeout) : scope;
    impl::CloseOnEnd guard(phase, conn.socket());
    boost::system::error_code ec;
    for (;;) {
      if (conn.buffer.size() != 0) {
        // put returns how many bytes it used; only those are consumed, so bytes of a later message
        // stay in the buffer.
        conn.buffer.consume(parser.put(conn.buffer.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec || parser.is_header_done()) break;
      }
      if (auto got = co_await fill(stream, conn, kHeaderStep); got) {
        // As Beast reads it: nothing at all is the end of the stream, a part is a cut answer.
        ec = got;
        if (got == asio::error::eof) {
          ec = http::error::end_of_stream;
          if (parser.got_some()) parser.put_eof(ec);
        }
        break;
      }
    }
    // roundTrip reads this flag: once any byte of the answer has arrived, the request is never
    // sent again.
    out.answered = parser.got_some();
    if (ec) {
      out.response = phase.Cause("read response headers", ec);
      co_return out;
    }
  }

  ClientResponse r;
  r.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    r.headers.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  const std::size_t limit = req.body_limit.value_or(o.body_limit);
  if (const auto declared = parser.content_length();
      declared && *declared > limit && req.overflow == Overflow::kFail) {
    out.response = ErrDeclaredResponseTooLarge;
    co_return out;
  }

  impl::CloseOnEnd guard(scope, conn.socket());
  // The body is parsed straight into the answer, never more than one byte past the limit, so
  // a small answer costs no buffer of its own.
  bool need_more = false;  // the parser waits for bytes that have not arrived
  while (!parser.is_done()) {
    const std::size_t had = r.body.size();
    // Room reaches at most one byte past the limit, so an overflow shows as a size of limit+1
    // without reading further. With a limit of 1048576 and 1040000 bytes held, room is 8577.
    std::size_t room = limit - had >= kBodyStep ? kBodyStep : limit - had + 1;
    if (const auto left = parser.content_length_remaining(); left && *left > 0) {
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *left));
    }
    r.body.resize(had + room);
    // The body pointer is set again on every pass because the resize above may move the string's
    // storage.
    parser.get().body().data = r.body.data() + had;
    parser.get().body().size = room;
    boost::system::error_code ec;
    // A read happens only when nothing is buffered or the parser asked for more; otherwise the
    // bytes already buffered are parsed first.
    if (conn.buffer.size() == 0 || need_more) {
      ec = co_await fill(stream, conn, kBodyStep);
      // The end of a body that runs until the close; a body cut short is an error.
      if (ec == asio::error::eof) parser.put_eof(ec);
    }
    need_more = false;
    if (!ec && conn.buffer.size() != 0) {
      conn.buffer.consume(parser.put(conn.buffer.data(), ec));
      need_more = ec == http::error::need_more;
      // need_buffer only means this pass's room is full; the loop makes new room.
      if (need_more || ec == http::error::need_buffer) ec = {};
    }
    // The parser reduces body().size by what it wrote, so the difference is the number of bytes
    // gained in this pass.
    const std::size_t got = room - parser.get().body().size;
    r.body.resize(had + got);
    // Under kFail an error is reported before the size check, so a cut body never reaches the
    // caller.
    if (ec && req.overflow == Overflow::kFail) {
      out.response = scope.Cause("read response body", ec);
      co_return out;
    }
    if (r.body.size() > limit) {
      if (req.overflow == Overflow::kFail) {
        out.response = ErrResponseTooLarge;
        co_return out;
      }
      r.body.resize(limit);
      r.truncated = true;
      break;
    }
    if (ec) {
      // The status arrived; the caller decides what a broken-off body means.
      r.incomplete = true;
      break;
    }
  }
  // A truncated or broken body leaves unread bytes behind, so such a connection is not pooled. A
  // request that asked for Connection: close is not pooled either.
  out.reusable = !r.truncated && !r.incomplete && parser.keep_alive() &&
                 !EqualFold(req.headers.Get("Connection"), "close");
  out.response = std::move(r);
  co_return out;
}

Task<Result<std::unique_ptr<ClientConn>>> connect(StatePtr st, Scope scope, const Target& t) {
  // The dialer decides which hosts may be reached at all; TLS is set up on top of the socket it
  // returns.
  auto socket = co_await st->options.dial(scope, t.host, t.port);
  if (!socket) co_return socket.error();
  if (!t.tls) co_return std::make_unique<ClientConn>(std::move(*socket));
  auto conn = std::make_unique<ClientConn>(std::move(*socket), *st->tls);
  const auto limit = st->options.tls_handshake_timeout;
  // The handshake may have a tighter deadline, nested inside the request's scope.
  const Scope phase = limit.count() > 0 ? scope.WithTimeout(limit) : scope;
  auto ok = co_await ClientHandshake(phase, std::get<TlsSocket>(conn->stream), t.host);
  if (!ok) co_return ok.error();
  co_return std::move(conn);
}

bool replayable(std::string_view method) {
  // POST and PATCH are left out: sending them twice could repeat their effect.
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

// One request and its answer, on an idle connection or a new one.
Task<Result<ClientResponse>> roundTrip(StatePtr st, Scope scope, const ClientRequest& req,
                                       const Target& t) {
  const std::string key = t.Key();
  // At most two attempts: after the first, fresh is true, reused is false, and the retry condition
  // cannot hold again.
  for (bool fresh = false;; fresh = true) {
    std::unique_ptr<ClientConn> conn = fresh ? nullptr : st->Take(key);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await connect(st, scope, t);
      if (!dialed) co_return dialed.error();
      conn = std::move(*dialed);
    }
    // visit creates the exchange for the concrete stream type, plain or TLS.
    auto task = std::visit(
        [&](auto& stream) { return exchange(scope, stream, *conn, req, t, st->options); },
        conn->stream);
    Outcome out = co_await std::move(task);
    // An idle connection the peer closed meanwhile: the request never reached it.
    if (!out.response && reused && !out.answered && replayable(req.method) && !scope.Done()) {
      continue;
    }
    // On any other outcome the connection is dropped and closed along with its unique_ptr.
    if (out.response && out.reusable) st->Put(key, std::move(conn));
    co_return std::move(out.response);
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<ClientRequest> redirected(const ClientRequest& req, int status, std::string_view location) {
  auto base = urls::parse_uri(req.url);
  auto ref = urls::parse_uri_reference(location);
  urls::url dest;
  // The Location value is resolved against the current URL, so relative paths and "//host" forms
  // both work.
  if (!base || !ref || !urls::resolve(*base, *ref, dest)) {
    return Error("invalid redirect location");
  }
  ClientRequest next = req;
  next.url = std::string(dest.buffer());
  // 307 and 308 keep the method and body; 301, 302 and 303 turn anything other than GET or HEAD
  // into a GET without a body.
  if ((status == 301 || status == 302 || status == 303) && req.method != "GET" &&
      req.method != "HEAD") {
    next.method = "GET";
    next.body.clear();
    next.headers.Del("Content-Type");
  }
  // Credentials stay with the host they were meant for.
  if (!EqualFold(dest.encoded_host(), base->encoded_host())) {
    for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
      next.headers.Del(name);
    }
  }
  return next;
}

Task<Result<ClientResponse>> run(StatePtr st, Scope parent, ClientRequest req) {
  if (auto ok = validate(req); !ok) co_return ok.error();
  // One deadline covers every hop, so redirects share the time budget rather than getting fresh
  // time each.
  const Scope scope = parent.WithTimeout(st->options.timeout);
  const RedirectPolicy& policy = st->options.redirects;
  for (int followed = 0;; ++followed) {
    auto target = impl::ParseTarget(req.url, urls::scheme::http, urls::scheme::https);
    if (!target) co_return target.error();
    // Named only when it failed: most requests never need the text.
    const auto failed = [&](const Error& e) {
      return Error::Wrap(
          fmt::format("{} {}", req.method, target->Redacted(target->tls ? "https" : "http")), e);
    };
    auto resp = co_await roundTrip(st, scope, req, *target);
    if (!resp) co_return failed(resp.error());
    resp->url = req.url;
    const std::string_view location = resp->headers.Get("Location");
    if (policy.follow == 0 || !isRedirect(resp->status) || location.empty()) co_return resp;
    // With follow 3, redirects are followed while followed is 0, 1 and 2; a fourth redirect fails
    // here.
    if (followed >= policy.follow) co_return failed(ErrTooManyRedirects);
    auto next = redirected(req, resp->status, location);
    if (!next) co_return failed(next.error());
    // The check sees the next request already rewritten, including any headers dropped on a host
    // change.
    if (policy.check) {
      if (auto ok = policy.check(*next, followed); !ok) co_return failed(ok.error());
    }
    req = std::move(*next);
  }
}

}  // namespace

Result<Client> Client::New(ClientOptions options) {
  // The TLS context is built even if every request is plain, so a failure to load roots fails New.
  auto tls = NewClientContext(options.tls);
  if (!tls) return tls.error();
  if (!options.dial) options.dial = NewDialer();
  auto state = std::make_shared<ClientState>();
  state->options = std::move(options);
  state->tls = std::move(*tls);
  return Client(std::move(state));
}

Task<Result<ClientResponse>> Client::Do(const Scope& scope, ClientRequest request) const {
  return run(state_, scope, std::move(request));
}

Task<Result<ClientResponse>> Client::Get(const Scope& scope, std::string url,
                                         Headers headers) const {
  return run(state_, scope, ClientRequest{.url = std::move(url), .headers = std::move(headers)});
}

Task<Result<ClientResponse>> Client::PostForm(
    const Scope& scope, std::string url,
    const std::vector<std::pair<std::string, std::string>>& form, Headers headers) const {
  headers.Set("Content-Type", "application/x-www-form-urlencoded");
  return run(state_, scope,
             ClientRequest{.method = "POST",
                           .url = std::move(url),
                           .headers = std::move(headers),
                           .body = FormEncode(form)});
}

Task<Result<ClientResponse>> Client::PostJson(const Scope& scope, std::string url, std::string json,
                                              Headers headers) const {
  headers.Set("Content-Type", "application/json");
  return run(state_, scope,
             ClientRequest{.method = "POST",
                           .url = std::move(url),
                           .headers = std::move(headers),
                           .body = std::move(json)});
}

void Client::CloseIdleConnections() const {
  // Clearing the map destroys every pooled connection, which closes its socket.
  state_->idle.clear();
}

std::size_t Client::IdleConnections() const {
  std::size_t n = 0;
  for (const auto& [key, list] : state_->idle) n += list.size();
  return n;
}

// Spaces become '+' and anything outside the unreserved characters is percent-encoded, so the pair
// ("q", "x y") gives "q=x+y". An empty list gives an empty string.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += urls::encode(key, urls::unreserved_chars, opts);
    out += '=';
    out += urls::encode(value, urls::unreserved_chars, opts);
  }
  return out;
}

}  // namespace murlow::net
