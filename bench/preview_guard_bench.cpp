// Target and the public address rule judge every link a browser asks about: hostile spellings
// and ordinary addresses alike.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "net/address.hpp"
#include "preview/guard.hpp"

namespace {

// Loopback and private hosts written in numeric, octal, hex, mapped, NAT64, suffixed and
// percent-encoded forms, plus user info, a nonstandard port and a non-http scheme.
const std::vector<std::string> kHostile = {
    "http://127.0.0.1/",          "http://2130706433/",
    "http://0x7f.0x0.0x0.0x1/",   "http://0177.0.0.1/",
    "http://[::ffff:127.0.0.1]/", "http://[64:ff9b::7f00:1]/",
    "http://localhost./",         "http://printer.local/",
    "http://169.254.169.254/",    "http://user@example.com/",
    "http://example.com:8080/",   "http://%6c%6f%63%61%6c%68%6f%73%74/",
    "ftp://example.com/",         "http://10.1/",
    "http://[fd00::1]/",          "http://192.168.257/",
};

// Everyday links and one bare public IPv4 address, so the cost of accepting can be compared with
// the cost of refusing.
const std::vector<std::string> kOrdinary = {
    "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
    "https://github.com/owner/repository/issues/12",
    "https://en.wikipedia.org/wiki/Link_preview",
    "https://news.ycombinator.com/item?id=8863",
    "http://8.8.8.8/",
    "https://x.com/someone/status/1234567890123456789",
};

// Each iteration runs Target on every address in the list; the items figure is iterations times
// the list size, so the reported rate is per address.
void judge(benchmark::State& state, const std::vector<std::string>& addresses) {
  for (auto _ : state) {
    for (const auto& a : addresses) {
      auto t = murlow::preview::Target(a);
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * addresses.size()));
}

void publicIP(benchmark::State& state) {
  // Addresses are parsed before the timed loop, so only PublicAddress is measured.
  std::vector<boost::asio::ip::address> addresses;
  for (const char* a : {"8.8.8.8", "127.0.0.1", "100.64.1.1", "2606:4700:4700::1111",
                        "::ffff:10.0.0.1", "64:ff9b::a00:1"}) {
    addresses.push_back(boost::asio::ip::make_address(a));
  }
  for (auto _ : state) {
    for (const auto& a : addresses) benchmark::DoNotOptimize(murlow::net::PublicAddress(a));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * addresses.size()));
}

// Registers judge twice, once per list, under the names hostile and ordinary.
BENCHMARK_CAPTURE(judge, hostile, kHostile);
BENCHMARK_CAPTURE(judge, ordinary, kOrdinary);
BENCHMARK(publicIP);

}  // namespace
