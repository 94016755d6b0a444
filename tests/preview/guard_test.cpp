#include "preview/guard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/fake_sites.hpp"
#include "support/loop.hpp"

namespace murlow::preview {
namespace {

using testing::FakeSites;
using testing::RunLoop;

struct refusal {
  std::string url;
  std::string error;
};

// Every spelling of a destination that is not a public web site, each with the sentence the
// guard answers.
const std::vector<refusal> kHostile = {
    {"http://" + std::string(2040, 'a') + ".com/", "URL too long"},
    {"ftp://example.com/", "invalid public URL"},
    {"file:///etc/passwd", "invalid public URL"},
    {"gopher://127.0.0.1:6379/_INFO", "invalid public URL"},
    {"javascript:alert(1)", "invalid public URL"},
    {"http:127.0.0.1/", "invalid public URL"},
    {"//127.0.0.1/", "invalid public URL"},
    {"http:///path", "invalid public URL"},
    {"http://user@example.com/", "invalid public URL"},
    {"http://user:pass@example.com/", "invalid public URL"},
    {"http://example.com@127.0.0.1/", "invalid public URL"},
    {"http://:@example.com/", "invalid public URL"},
    {" http://127.0.0.1/", "invalid public URL"},
    {"http://127.0.0.1:80\\@example.com/", "invalid public URL"},
    {"http://4294967296/", "invalid public URL"},
    {"http://256.0.0.1/", "invalid public URL"},
    {"http://0x100000000/", "invalid public URL"},
    {"http://127.0.0.1.1/", "invalid public URL"},
    {"http://1.1.1.1.example.com/", "invalid public URL"},
    {"http://127.0.0.08/", "invalid public URL"},
    {"http://[fe80::1%25eth0]/", "invalid public URL"},
    {"http://[v7.fe80]/", "invalid public URL"},
    {"http://%31%32%37%2e%30%2e%30%2e%31%00/", "invalid public URL"},
    {"http://exa%20mple.com/", "invalid public URL"},
    {"http://xn--e1afmkfd.xn--p1ai%E2%80%8B/", "invalid public URL"},
    {"http://example.com:8080/", "non-default port"},
    {"https://example.com:8443/", "non-default port"},
    {"http://example.com:22/", "non-default port"},
    {"http://example.com:0/", "non-default port"},
    {"http://example.com:65616/", "non-default port"},
    {"http://example.com:000000080/", "non-default port"},
    {"http://127.0.0.1/", "private address"},
    {"http://127.1/", "private address"},
    {"http://127.0.1/", "private address"},
    {"http://2130706433/", "private address"},
    {"http://0x7f000001/", "private address"},
    {"http://0x7f.0x0.0x0.0x1/", "private address"},
    {"http://0177.0.0.1/", "private address"},
    {"http://0177.0000.0000.0001/", "private address"},
    {"http://127.0.0.1./", "invalid public URL"},
    {"http://%31%32%37.0.0.1/", "private address"},
    {"HTTP://127.0.0.1:443/", "private address"},
    {"http://0/", "private address"},
    {"http://10.0.0.1/", "private address"},
    {"http://10.1/", "private address"},
    {"http://012.0.0.1/", "private address"},
    {"http://167772161/", "private address"},
    {"http://192.168.257/", "private address"},
    {"http://0xc0a80101/", "private address"},
    {"http://172.16.0.1/", "private address"},
    {"http://169.254.1.1/", "private address"},
    {"http://169.254.43518/", "private address"},
    {"http://100.64.1.1/", "private address"},
    {"http://192.0.0.170/", "private address"},
    {"http://192.0.2.1/", "private address"},
    {"http://198.18.0.1/", "private address"},
    {"http://203.0.113.1/", "private address"},
    {"http://224.0.0.1/", "private address"},
    {"http://240.0.0.1/", "private address"},
    {"http://255.255.255.255/", "private address"},
    {"http://[::1]/", "private address"},
    {"http://[::]/", "private address"},
    {"http://[::ffff:127.0.0.1]/", "private address"},
    {"http://[::ffff:7f00:1]/", "private address"},
    {"http://[::ffff:10.0.0.1]/", "private address"},
    {"http://[::7f00:1]/", "private address"},
    {"http://[64:ff9b::7f00:1]/", "private address"},
    {"http://[64:ff9b:1::a00:1]/", "private address"},
    {"http://[2002:7f00:1::]/", "private address"},
    {"http://[2001::1]/", "private address"},
    {"http://[2001:db8::1]/", "private address"},
    {"http://[fc00::1]/", "private address"},
    {"http://[fd00:ec2::254]/", "private address"},
    {"http://[fe80::1]/", "private address"},
    {"http://[FF02::1]/", "private address"},
    {"http://localhost/", "non-public hostname"},
    {"http://LOCALHOST/", "non-public hostname"},
    {"http://localhost./", "non-public hostname"},
    {"http://sub.localhost/", "non-public hostname"},
    {"http://%6c%6f%63%61%6c%68%6f%73%74/", "non-public hostname"},
    {"http://printer.local/", "non-public hostname"},
    {"http://intranet/", "non-public hostname"},
    {"http://metadata.google.internal./", "non-public hostname"},
    {"http://nas.lan/", "non-public hostname"},
    {"http://router.home/", "non-public hostname"},
    {"http://mail.corp/", "non-public hostname"},
    {"http://x.invalid/", "non-public hostname"},
    {"http://app.test/", "non-public hostname"},
    {"http://www.example/", "non-public hostname"},
    {"http://duskgytldkxiuqc6.onion/", "non-public hostname"},
    {"http://Hidden.ONION./", "non-public hostname"},
};

TEST(Target, RefusesEveryNonPublicSpellingWithItsSentence) {
  ASSERT_GE(kHostile.size(), 60u);
  for (const auto& c : kHostile) {
    auto t = Target(c.url);
    ASSERT_FALSE(t) << c.url << " was allowed as " << t->buffer();
    EXPECT_EQ(t.error().Text(), c.error) << c.url;
  }
}

TEST(Target, NormalisesWhatItAllows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Example.COM/a?b=1#frag", "https://example.com/a?b=1"},
      {"http://0x8.0x8.0x8.0x8/", "http://8.8.8.8/"},
      {"http://134744072/", "http://8.8.8.8/"},
      {"http://010.010.010.010/", "http://8.8.8.8/"},
      {"http://www.example.com./x", "http://www.example.com./x"},
      {"http://example.com:0443/", "http://example.com:443/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://%65xample.com/", "http://example.com/"},
      {"http://[2606:4700:4700:0::1111]/", "http://[2606:4700:4700::1111]/"},
      {"https://example.com", "https://example.com"},
  };
  for (const auto& [in, out] : cases) {
    auto t = Target(in);
    ASSERT_TRUE(t) << in << ": " << t.error().Text();
    EXPECT_EQ(t->buffer(), out) << in;
  }
}

std::vector<std::string> corpusLines(const std::string& name) {
  std::ifstream in(std::string(MURLOW_CORPORA_DIR) + "/ssrf/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

// A dial of `host` whose resolver answers `answers`: the error, and whether anything was
// handed to the connector.
struct dialOutcome {
  core::Result<void> result;
  std::size_t dials = 0;
  std::size_t lookups = 0;
};

dialOutcome dialWith(std::string host, std::uint16_t port, std::vector<std::string> answers) {
  dialOutcome out;
  RunLoop([&](Executor ex) -> Task<void> {
    FakeSites sites(ex);
    if (!host.empty()) sites.Resolve(host, std::move(answers));
    core::Scope scope(ex);
    auto dial = dialPublic(sites.Network(), std::chrono::seconds(5));
    auto socket = co_await dial(scope, host, port);
    out.result = socket ? core::Result<void>(core::Ok()) : core::Result<void>(socket.error());
    out.dials = sites.Dials().size();
    out.lookups = sites.Lookups().size();
    EXPECT_EQ(sites.Connections(), out.dials == 0 ? 0u : 1u);
    co_await sites.Close();
  });
  return out;
}

TEST(Target, RefusesTheSsrfCorpusBeforeAnyConnection) {
  for (const auto& line : corpusLines("payloads.txt")) {
    auto t = Target(line);
    if (!t) continue;
    // Allowed as text only because the host is a name; its addresses decide.
    ASSERT_EQ(t->host_type(), boost::urls::host_type::name) << line;
    auto d = dialWith(t->host(), 80, {std::string(FakeSites::kPublicAddress), "127.0.0.1"});
    ASSERT_FALSE(d.result) << line;
    EXPECT_EQ(d.result.error().Text(), "destination resolves to a private address") << line;
    EXPECT_EQ(d.dials, 0u) << line;
  }
}

TEST(Target, AllowsTheCorpusControls) {
  for (const auto& line : corpusLines("payloads-allow-controls.txt")) {
    auto t = Target(line);
    EXPECT_TRUE(t) << line << ": " << t.error().Text();
  }
}

TEST(DialPublic, RefusesAnswersThatAreNotAllPublicBeforeConnecting) {
  struct answer {
    std::string name;
    std::uint16_t port;
    std::vector<std::string> addresses;
    std::string error;
    std::size_t lookups;
  };
  const std::string pub(FakeSites::kPublicAddress);
  const std::vector<answer> cases = {
      {"site.example.com", 8080, {pub}, "invalid destination", 0},
      {"site.example.com", 22, {pub}, "invalid destination", 0},
      {"site.example.com", 80, {}, "resolve public destination: no such host", 1},
      {"site.example.com", 80, {"127.0.0.1"}, "destination resolves to a private address", 1},
      {"site.example.com", 80, {pub, "10.1.2.3"}, "destination resolves to a private address", 1},
      {"site.example.com",
       443,
       {"192.168.0.1", pub},
       "destination resolves to a private address",
       1},
      {"site.example.com", 80, {pub, "::1"}, "destination resolves to a private address", 1},
      {"site.example.com",
       80,
       {pub, "::ffff:169.254.169.254"},
       "destination resolves to a private address",
       1},
      {"site.example.com",
       80,
       {pub, "64:ff9b::a00:1"},
       "destination resolves to a private address",
       1},
      {"site.example.com", 80, {pub, "fd12::1"}, "destination resolves to a private address", 1},
      {"site.example.com", 80, {pub, "0.0.0.0"}, "destination resolves to a private address", 1},
      {"site.example.com",
       80,
       {pub, "100.100.100.200"},
       "destination resolves to a private address",
       1},
      {"127.0.0.1", 80, {}, "destination resolves to a private address", 0},
      {"[::1]", 443, {}, "destination resolves to a private address", 0},
  };
  for (const auto& c : cases) {
    auto d = dialWith(c.name, c.port, c.addresses);
    ASSERT_FALSE(d.result) << c.name;
    EXPECT_EQ(d.result.error().Text(), c.error) << c.name;
    EXPECT_EQ(d.dials, 0u) << c.name;
    EXPECT_EQ(d.lookups, c.lookups) << c.name;
  }
}

TEST(DialPublic, ConnectsOnlyToTheAddressesItChecked) {
  auto d = dialWith("site.example.com", 443, {"1.1.1.1", "2606:4700:4700::1111"});
  ASSERT_TRUE(d.result) << d.result.error().Text();
  EXPECT_EQ(d.lookups, 1u);
  EXPECT_EQ(d.dials, 2u);  // both checked addresses offered, in the resolver's order
}

}  // namespace
}  // namespace murlow::preview

namespace murlow::preview {
namespace {

TEST(DialPublic, ANameThatRebindsIsJudgedByTheAnswerItConnectsTo) {
  RunLoop([](Executor ex) -> Task<void> {
    FakeSites sites(ex);
    Network n = sites.Network();
    int lookups = 0;
    n.Resolve = [&lookups](const core::Scope&,
                           std::string) -> Task<core::Result<std::vector<asio::ip::address>>> {
      // Public for the first look, loopback ever after.
      co_return std::vector<asio::ip::address>{
          asio::ip::make_address(lookups++ == 0 ? FakeSites::kPublicAddress : "127.0.0.1")};
    };
    core::Scope scope(ex);
    auto dial = dialPublic(n, std::chrono::seconds(5));
    auto first = co_await dial(scope, "rebind.example.com", 80);
    EXPECT_TRUE(first);
    auto second = co_await dial(scope, "rebind.example.com", 80);
    CO_ASSERT(!second);
    EXPECT_EQ(second.error().Text(), "destination resolves to a private address");
    EXPECT_EQ(lookups, 2);
    CO_ASSERT(sites.Dials().size() == 1u);
    EXPECT_EQ(sites.Dials()[0].address().to_string(), FakeSites::kPublicAddress);
    co_await sites.Close();
  });
}

}  // namespace
}  // namespace murlow::preview
