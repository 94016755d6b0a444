// FakeSites: public web sites and their APIs, served from one loopback ScriptServer.
//
// The preview service reaches only public addresses, so the fake sits behind the guard's
// seam: its Network answers every name with a public-looking address (or the addresses a test
// chose) and connects every public address to the loopback server, where requests are told
// apart by their Host header: port 443 reaches a TLS server whose certificate (from the test
// CA, trusted through TLS()) names every site below, other ports a plain one. Requests no
// test scripted answer 404. Dials() records what the guard let through, so a test can show
// that a refused address never got a connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "net/tls.hpp"
#include "preview/guard.hpp"
#include "preview/service.hpp"
#include "support/script_server.hpp"

namespace murlow::testing {

// The provider base addresses of a real install (all served by FakeSites over TLS).
preview::Config ProviderEndpoints();

// An Atom feed as Reddit publishes it.
struct AtomEntry {
  std::string id;
  std::string title;
  std::string content;  // HTML, escaped into the feed
  std::string published{};
  std::string author{};
  std::string link{};
};
std::string AtomFeed(std::string_view title, std::string_view subtitle,
                     const std::vector<AtomEntry>& entries);

// One row of a Nitter instance status page.
struct NitterRow {
  std::string href;
  bool healthy;
  std::string average;  // the text of the latency cell
};
std::string NitterStatusPage(const std::vector<NitterRow>& rows);

// An fxtwitter status answer; `media` and `quote` are JSON texts put in as given.
std::string FxTweet(std::string_view id, std::string_view screenName, std::string_view text,
                    std::string_view media = "{}", std::string_view quote = "null",
                    std::int64_t created = 1767225600);

class FakeSites {
 public:
  // Where every name points unless a test says otherwise.
  static constexpr std::string_view kPublicAddress = "93.184.216.34";

  explicit FakeSites(Executor executor);
  ~FakeSites();
  FakeSites(const FakeSites&) = delete;
  FakeSites& operator=(const FakeSites&) = delete;

  // `host` answers `path` (exact, or a subtree when it ends in "/") with `reply`.
  void Serve(std::string host, std::string path, Reply reply);
  void Serve(std::string host, std::string path, Handler handler);
  void ServeAsync(std::string host, std::string path, AsyncHandler handler);
  // 200 text/html with the document <html><head>`head`</head><body>`body`</body></html>.
  void Page(std::string host, std::string path, std::string head, std::string body = "");

  // What the resolver answers for `name` (IP texts; none: "no such host").
  void Resolve(std::string name, std::vector<std::string> addresses);

  // The guard's network: names through the table above, public addresses to the servers.
  preview::Network Network();
  // Trusts the test CA alone.
  static net::TlsOptions TLS();

  // Endpoints the guard handed to the connector, in order; names the resolver was asked.
  const std::vector<asio::ip::tcp::endpoint>& Dials() const;
  const std::vector<std::string>& Lookups() const;
  // The plain server's port, for a process that reaches it without the Network above.
  std::uint16_t PlainPort() const;
  // Connections that reached either server.
  std::size_t Connections() const;
  // Requests that reached `host`.
  std::size_t Requests(std::string_view host) const;

  Task<void> Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
  ScriptServer plain_;
  ScriptServer tls_;
};

}  // namespace murlow::testing
