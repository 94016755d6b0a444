/*
 * Serves scripted web sites through a plain and a TLS ScriptServer that share one State, and
 * supplies the resolver and connector the preview guard uses. Network resolves names from the
 * table filled by Resolve, or to kPublicAddress, and redirects every dialed endpoint to loopback:
 * port 443 to the TLS server, others to the plain one. Both servers route through State::find by
 * Host header and longest path, so a route is reachable over either scheme. Dials and Lookups
 * expose what Network recorded, and Requests counts server hits per host.
 */
#include "support/fake_sites.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/encoding.hpp"
#include "core/json_writer.hpp"
#include "net/dialer.hpp"
#include "support/test_ca.hpp"

namespace murlow::testing {

namespace ip = asio::ip;

// Held through shared_ptr by both server handlers and the Network lambdas, so routes and resolver
// entries added after construction are seen by requests already in flight.
struct FakeSites::State {
  struct route {
    std::string path;
    AsyncHandler handler;
  };
  std::map<std::string, std::vector<route>> hosts;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<ip::tcp::endpoint> dials;
  std::vector<std::string> lookups;
  std::uint16_t plainPort = 0;
  std::uint16_t tlsPort = 0;

  const AsyncHandler* find(const ScriptRequest& r) const {
    std::string host(r.headers.Get("Host"));
    // Drops a port from the Host value: "example.com:8443" becomes "example.com", while a
    // bracketed address without a port such as "[::1]" is kept whole because its last character is
    // ']'.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.back() != ']') {
      host.resize(colon);
    }
    auto it = hosts.find(host);
    if (it == hosts.end()) return nullptr;
    const AsyncHandler* best = nullptr;
    std::size_t length = 0;
    for (const auto& rt : it->second) {
      const bool match =
          rt.path == r.path || (rt.path.ends_with('/') && r.path.starts_with(rt.path));
      // With routes "/" and "/api/", a request for "/api/x" matches both and the longer "/api/"
      // wins; because of >=, a route registered later for the same path takes over from the
      // earlier one.
      if (match && rt.path.size() >= length) {
        best = &rt.handler;
        length = rt.path.size();
      }
    }
    return best;
  }
};

namespace {

// Every name a test may reach over https.
const std::vector<std::string> kTlsNames = {
    "*.example.com",
    "example.com",
    "*.youtube.com",
    "youtube.com",
    "api.github.com",
    "github.com",
    "gitea.com",
    "hacker-news.firebaseio.com",
    "news.ycombinator.com",
    "api.fxtwitter.com",
    "x.com",
    "twitter.com",
    "*.wikipedia.org",
    "www.reddit.com",
    "reddit.com",
    "redd.it",
    "imgur.com",
    "i.imgur.com",
    "www.instagram.com",
    "api.ivr.fi",
    "www.twitch.tv",
    "clips.twitch.tv",
    "status.d420.de",
    "*.nitter.example.net",
};

}  // namespace

// Every host named here is covered by kTlsNames, either exactly or through a wildcard such as
// "*.example.com", so the TLS server's certificate is accepted for each of them.
preview::Config ProviderEndpoints() {
  return {
      .IVRURL = "https://api.ivr.fi/v2/twitch",
      .YouTubeOEmbedURL = "https://www.youtube.com/oembed",
      .RedditURL = "https://www.reddit.com",
      .ImgurImageURL = "https://i.imgur.com",
      .GitHubAPIURL = "https://api.github.com",
      .GiteaURL = "https://gitea.com",
      .HackerNewsAPIURL = "https://hacker-news.firebaseio.com",
      .HackerNewsIcon = "https://news.ycombinator.com/y18.svg",
      .FxTwitterURL = "https://api.fxtwitter.com",
      .NitterStatusURL = "https://status.d420.de/",
      .SiteURL = "https://murlow.example.com",
      .SourceURL = "https://murlow.example.com/source",
  };
}

namespace {}  // namespace

std::string AtomFeed(std::string_view title, std::string_view subtitle,
                     const std::vector<AtomEntry>& entries) {
  // Every field is HTML-escaped, so HTML in an entry's content arrives as escaped text that a feed
  // reader unescapes back into markup.
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom">)";
  out += "<title>" + core::HtmlEscape(title) + "</title><subtitle>" + core::HtmlEscape(subtitle) +
         "</subtitle>";
  for (const auto& e : entries) {
    out += "<entry><author><name>" + core::HtmlEscape(e.author) + "</name></author>";
    out += "<content type=\"html\">" + core::HtmlEscape(e.content) + "</content>";
    out +=
        "<id>" + core::HtmlEscape(e.id) + "</id><link href=\"" + core::HtmlEscape(e.link) + "\" />";
    out += "<published>" + core::HtmlEscape(e.published) + "</published>";
    out += "<title>" + core::HtmlEscape(e.title) + "</title></entry>";
  }
  return out + "</feed>";
}

std::string NitterStatusPage(const std::vector<NitterRow>& rows) {
  std::string out =
      "<!doctype html><html><body><table><thead><tr><th>Instance</th></tr></thead><tbody>";
  for (const auto& r : rows) {
    out += "<tr><td><a href=\"" + core::HtmlEscape(r.href) + "\">" + core::HtmlEscape(r.href) +
           "</a></td>";
    out += std::string("<td><span aria-label=\"") + (r.healthy ? "healthy" : "unhealthy") +
           "\">*</span></td>";
    out += "<td data-name=\"average\">" + core::HtmlEscape(r.average) + "</td></tr>";
  }
  return out + "</tbody></table></body></html>";
}

// media and quote are written with Raw and not checked, so the caller must pass valid JSON texts
// or the whole body is malformed.
std::string FxTweet(std::string_view id, std::string_view screenName, std::string_view text,
                    std::string_view media, std::string_view quote, std::int64_t created) {
  core::JsonWriter json;
  json.BeginObject().Field("code", 200).Field("message", "OK").Key("tweet").BeginObject();
  json.Field("id", id).Field("text", text).Field("created_timestamp", created);
  json.Key("author")
      .BeginObject()
      .Field("screen_name", screenName)
      .Field("avatar_url", "https://pbs.twimg.com/profile_images/1/a.jpg")
      .EndObject();
  json.Key("media").Raw(media).Key("quote").Raw(quote).EndObject().EndObject();
  return std::string(json.View());
}

FakeSites::FakeSites(Executor executor)
    : state_(std::make_shared<State>()),
      plain_(executor),
      tls_(executor, {.tls = SharedCa().ServerContext(kTlsNames)}) {
  // The ports are copied into State so the Connect lambda can map dialed endpoints onto them
  // without touching the servers.
  state_->plainPort = plain_.Port();
  state_->tlsPort = tls_.Port();
  for (ScriptServer* server : {&plain_, &tls_}) {
    server->HandleAsync("/", [state = state_](ScriptRequest r) -> Task<Reply> {
      const AsyncHandler* h = state->find(r);
      if (h == nullptr) co_return Reply::Text(404, "not found");
      // The handler is copied before the await because a ServeAsync call made meanwhile can grow
      // the route vector and leave the pointer dangling.
      const AsyncHandler handler = *h;
      co_return co_await handler(std::move(r));
    });
  }
}

net::TlsOptions FakeSites::TLS() {
  // System roots are ignored, so only certificates issued by the shared test CA are accepted.
  return {.roots_pem = SharedCa().CertPem(), .system_roots = net::SystemRoots::kIgnore};
}

std::uint16_t FakeSites::PlainPort() const {
  return plain_.Port();
}

std::size_t FakeSites::Connections() const {
  return plain_.Connections() + tls_.Connections();
}

FakeSites::~FakeSites() = default;

void FakeSites::ServeAsync(std::string host, std::string path, AsyncHandler handler) {
  // Routes are appended and never replaced; find picks among them by path length, with later ones
  // winning ties.
  state_->hosts[std::move(host)].push_back({std::move(path), std::move(handler)});
}

void FakeSites::Serve(std::string host, std::string path, Handler handler) {
  ServeAsync(
      std::move(host), std::move(path),
      [handler = std::move(handler)](ScriptRequest r) -> Task<Reply> { co_return handler(r); });
}

void FakeSites::Serve(std::string host, std::string path, Reply reply) {
  Serve(std::move(host), std::move(path),
        [reply = std::move(reply)](const ScriptRequest&) { return reply; });
}

void FakeSites::Page(std::string host, std::string path, std::string head, std::string body) {
  Reply r;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  // head and body are inserted as given, without escaping, so tests can supply raw markup.
  r.body = "<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>";
  Serve(std::move(host), std::move(path), std::move(r));
}

void FakeSites::Resolve(std::string name, std::vector<std::string> addresses) {
  // Replaces any earlier list for the name; an empty list makes Resolve fail with "no such host"
  // rather than fall back to kPublicAddress.
  state_->names[std::move(name)] = std::move(addresses);
}

preview::Network FakeSites::Network() {
  preview::Network n;
  n.Resolve = [state = state_](const core::Scope&,
                               std::string name) -> Task<core::Result<std::vector<ip::address>>> {
    // Every name is logged before the table is checked, so lookups that fail still appear in
    // Lookups.
    state->lookups.push_back(name);
    std::vector<ip::address> out;
    auto it = state->names.find(name);
    if (it == state->names.end()) {
      out.push_back(ip::make_address(kPublicAddress));
      co_return out;
    }
    if (it->second.empty()) co_return core::Error("no such host");
    for (const auto& a : it->second) out.push_back(ip::make_address(a));
    co_return out;
  };
  n.Connect = [state = state_](
                  const core::Scope& scope, std::vector<ip::tcp::endpoint> endpoints,
                  std::chrono::steady_clock::duration timeout) -> Task<core::Result<net::Socket>> {
    std::vector<ip::tcp::endpoint> loopback;
    for (const auto& e : endpoints) {
      state->dials.push_back(e);
      loopback.emplace_back(ip::make_address("127.0.0.1"),
                            e.port() == 443 ? state->tlsPort : state->plainPort);
    }
    co_return co_await net::ConnectFirst(scope, std::move(loopback), timeout);
  };
  return n;
}

const std::vector<ip::tcp::endpoint>& FakeSites::Dials() const {
  return state_->dials;
}
const std::vector<std::string>& FakeSites::Lookups() const {
  return state_->lookups;
}

std::size_t FakeSites::Requests(std::string_view host) const {
  std::size_t n = 0;
  for (const ScriptServer* server : {&plain_, &tls_}) {
    for (const auto& r : server->Requests()) {
      std::string_view h = r.headers.Get("Host");
      // A match is the exact host or the host followed by ":port", so "example.com" counts
      // "example.com:8080" but not "example.company".
      if (h == host || (h.starts_with(host) && h.size() > host.size() && h[host.size()] == ':'))
        ++n;
    }
  }
  return n;
}

Task<void> FakeSites::Close() {
  // The servers are closed one after the other, plain first.
  co_await plain_.Close();
  co_await tls_.Close();
}

}  // namespace murlow::testing
