// FakeCosmetics: the FFZ and Chatterino badge catalogs on one loopback ScriptServer.
//
// Each provider answers what the test scripted last: a catalog (built in the providers' real
// shapes below, or any text), or any Reply of the script server (errors, redirects, lengths
// that lie, bodies too large). Hold parks every request of a provider until Release, so a
// test can keep a fetch in flight without a clock; Held tells it when they have arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "support/script_server.hpp"

namespace murlow::testing {

// One badge of FFZ's /v1/badges/ids. Users are written as JSON numbers when they are all
// digits, else as strings.
struct FfzBadgeSpec {
  std::int64_t id = 0;
  std::string title;
  std::vector<std::string> users{};
  // Image by scale; empty: scales 1, 2 and 4 on FFZ's CDN.
  std::map<std::string, std::string> urls{};
};

// One badge of Chatterino's /badges. `users` are written as JSON strings, `raw_users` as
// given (numbers, null, objects), after them.
struct ChatterinoBadgeSpec {
  std::string tooltip;
  std::string image1{};
  std::string image2{};
  std::vector<std::string> users{};
  std::vector<std::string> raw_users{};
};

std::string FfzImage(std::int64_t id, int scale);
std::string ChatterinoImage(std::string_view name, int scale);

// The catalogs as the providers publish them, members we do not read included. `stray`
// adds entries to FFZ's users map that no badge is listed for.
std::string FfzCatalog(const std::vector<FfzBadgeSpec>& badges,
                       const std::map<std::string, std::vector<std::string>>& stray = {});
std::string ChatterinoCatalog(const std::vector<ChatterinoBadgeSpec>& badges);

// `badges` FFZ badges, each held by the same `users` users (IDs counted up from 100000000):
// users * badges assignments.
std::string LargeFfzCatalog(std::size_t users, std::size_t badges);
// The user IDs of the large catalog, by position.
std::string LargeCatalogUser(std::size_t n);

class FakeCosmetics {
 public:
  static constexpr std::string_view kFfzPath = "/v1/badges/ids";
  static constexpr std::string_view kChatterinoPath = "/badges";

  // Both providers answer an empty, valid catalog until told otherwise.
  explicit FakeCosmetics(Executor executor);
  ~FakeCosmetics();
  FakeCosmetics(const FakeCosmetics&) = delete;
  FakeCosmetics& operator=(const FakeCosmetics&) = delete;

  // "FFZ" and "Chatterino" to their catalog URLs.
  std::map<std::string, std::string> Endpoints() const;
  std::string Url(std::string_view provider) const;

  void Answer(std::string_view provider, Reply reply);
  // 200 with `catalog` as application/json.
  void Serve(std::string_view provider, std::string catalog);

  void Hold(std::string_view provider);
  void Release(std::string_view provider);
  // Completes once `count` requests to `provider` are parked by Hold.
  Task<void> Held(std::string_view provider, std::size_t count = 1);
  // Requests that reached `provider`.
  std::size_t Fetches(std::string_view provider) const;

  ScriptServer& Server() { return server_; }
  // Releases every parked request, then stops the server.
  Task<void> Close();

 private:
  struct Feed;
  std::shared_ptr<Feed> feed(std::string_view provider) const;

  ScriptServer server_;
  std::shared_ptr<Feed> ffz_;
  std::shared_ptr<Feed> chatterino_;
};

}  // namespace murlow::testing
