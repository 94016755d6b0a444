/*
 * Tests address handling and dialing. Classify sorts IPv4, IPv6 and IPv4-mapped addresses into
 * classes, and Prefix parses CIDR text and matches addresses by bit count and family. Resolve
 * turns literals and names into address lists, and a Dialer from NewDialer runs a caller's filter
 * over each resolved address before connecting. ConnectFirst tries a list of endpoints until one
 * accepts, bounded by a timeout and the caller's scope. The connection tests run against a local
 * ScriptServer inside RunLoop.
 */
#include "net/dialer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/address.hpp"
#include "support/loop.hpp"
#include "support/script_server.hpp"

namespace murlow::net {
namespace {

using namespace std::chrono_literals;
using testing::RunLoop;
using testing::ScriptServer;
namespace ip = asio::ip;

ip::address addr(const char* text) {
  return ip::make_address(text);
}

TEST(AddressTest, ClassifiesV4V6AndMappedAddresses) {
  struct Case {
    const char* address;
    AddressClass want;
  } cases[] = {
      {"8.8.8.8", AddressClass::kGlobal},
      {"100.64.1.1", AddressClass::kGlobal},  // shared space: a caller's blocked range
      {"0.0.0.0", AddressClass::kUnspecified},
      {"127.0.0.1", AddressClass::kLoopback},
      {"127.255.0.9", AddressClass::kLoopback},
      {"10.0.0.1", AddressClass::kPrivate},
      {"172.16.0.1", AddressClass::kPrivate},
      {"172.31.255.255", AddressClass::kPrivate},
      {"172.32.0.1", AddressClass::kGlobal},
      {"192.168.1.1", AddressClass::kPrivate},
      {"169.254.1.1", AddressClass::kLinkLocal},
      {"224.0.0.1", AddressClass::kMulticast},
      {"255.255.255.255", AddressClass::kBroadcast},
      {"2606:4700::1111", AddressClass::kGlobal},
      {"::", AddressClass::kUnspecified},
      {"::1", AddressClass::kLoopback},
      {"fd00::1", AddressClass::kPrivate},
      {"fc00::1", AddressClass::kPrivate},
      {"fe80::1", AddressClass::kLinkLocal},
      {"ff02::1", AddressClass::kMulticast},
      {"::ffff:127.0.0.1", AddressClass::kLoopback},
      {"::ffff:10.1.2.3", AddressClass::kPrivate},
      {"::ffff:8.8.8.8", AddressClass::kGlobal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(addr(c.address)), c.want) << c.address;
  }
}

TEST(AddressTest, PrefixesMatchByBitsAndFamily) {
  struct Case {
    const char* prefix;
    const char* address;
    bool want;
  } cases[] = {
      {"100.64.0.0/10", "100.64.0.1", true},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"198.18.0.0/15", "198.19.1.1", true},
      {"198.18.0.0/15", "198.20.0.0", false},
      {"0.0.0.0/8", "0.1.2.3", true},
      {"240.0.0.0/4", "255.255.255.254", true},
      {"192.0.2.0/24", "::ffff:192.0.2.7", true},  // mapped address judged as IPv4
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"64:ff9b::/96", "64:ff9b::808:808", true},
      {"64:ff9b:1::/48", "64:ff9b:1:ffff::1", true},
      {"2002::/16", "2003::1", false},
      {"10.0.0.0/8", "::a00:1", false},  // IPv4-compatible is not IPv4-mapped
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(p->Contains(addr(c.address)), c.want) << c.prefix << " " << c.address;
  }
  // Rejected inputs: a missing length, a length beyond the family's bits (33 for IPv4, 129 for
  // IPv6), an empty length or junk after the slash, and a non-address before it.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "x/8"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
}

TEST(DialerTest, ResolvesLiteralsWithoutLookupAndNamesToEveryAddress) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // A bracketed IPv6 literal is accepted and comes back as the single address.
    auto literal = co_await Resolve(root, "[::1]");
    CO_ASSERT(literal);
    EXPECT_EQ(*literal, std::vector<ip::address>{addr("::1")});

    auto local = co_await Resolve(root, "localhost");
    CO_ASSERT(local);
    EXPECT_NE(std::find(local->begin(), local->end(), addr("127.0.0.1")), local->end());

    // The .invalid top-level name never resolves, so this takes the failure path.
    auto missing = co_await Resolve(root, "no-such-host.invalid");
    EXPECT_FALSE(missing);
    // JoinHostPort brackets a bare IPv6 host and leaves an already bracketed one as is.
    EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
    EXPECT_EQ(JoinHostPort("[::1]", 80), "[::1]:80");
    EXPECT_EQ(JoinHostPort("example.com", 80), "example.com:80");
  });
}

TEST(DialerTest, FilterSeesEveryAddressAndRefusesBeforeAnyConnection) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    // One error value shared by the filter and the Is check below.
    static const core::Error kPrivate{"destination resolves to a private address"};
    std::vector<ip::address> seen;
    // The filter records every address it is asked about and refuses loopback ones.
    Dialer dial = NewDialer({.filter = [&seen](const ip::address& a) -> core::Result<void> {
      seen.push_back(a);
      if (Classify(a) == AddressClass::kLoopback) return kPrivate;
      return core::Ok();
    }});
    auto socket = co_await dial(root, "127.0.0.1", server.Port());
    CO_ASSERT(!socket);
    EXPECT_TRUE(socket.error().Is(kPrivate));
    // Only the one literal reached the filter and the server saw no connection, so the refusal
    // happens before connecting.
    EXPECT_EQ(seen, std::vector<ip::address>{addr("127.0.0.1")});
    EXPECT_EQ(server.Connections(), 0u);

    // A filter that accepts everything lets the same loopback dial through.
    Dialer open = NewDialer({.filter = [](const ip::address&) { return core::Ok(); }});
    auto connected = co_await open(root, "127.0.0.1", server.Port());
    EXPECT_TRUE(connected);
  });
}

TEST(DialerTest, ConnectFirstMovesPastRefusedAddresses) {
  RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    ScriptServer server(ex);
    // Bound but not listening: connecting there is refused.
    ip::tcp::socket closed(ex);
    closed.open(ip::tcp::v4());
    closed.bind(ip::tcp::endpoint(addr("127.0.0.1"), 0));
    // Binding to port 0 lets the system pick a free port; local_endpoint reads it back.
    const ip::tcp::endpoint refused = closed.local_endpoint();
    const ip::tcp::endpoint good(addr("127.0.0.1"), server.Port());

    // Braced lists stay out of co_await expressions (GCC 12).
    std::vector<ip::tcp::endpoint> both{refused, good}, bad{refused}, fine{good};
    auto socket = co_await ConnectFirst(root, both, 5s);
    CO_ASSERT(socket);
    // The socket is connected to the good endpoint, so the refused one was skipped rather than
    // ending the attempt.
    EXPECT_EQ(socket->remote_endpoint(), good);

    auto none = co_await ConnectFirst(root, bad, 5s);
    CO_ASSERT(!none);
    // The failure text names the refused host and port in JoinHostPort form.
    EXPECT_NE(none.error().Text().find(JoinHostPort("127.0.0.1", refused.port())),
              std::string::npos)
        << none.error().Text();

    // A child scope canceled before the call makes ConnectFirst return ErrCanceled even though the
    // endpoint would accept.
    core::Scope ended = root.Child();
    ended.Cancel();
    auto canceled = co_await ConnectFirst(ended, fine, 5s);
    CO_ASSERT(!canceled);
    EXPECT_TRUE(canceled.error().Is(core::ErrCanceled));
  });
}

}  // namespace
}  // namespace murlow::net
