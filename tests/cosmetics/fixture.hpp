// A cosmetics service against the fake catalogs, on a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task_group.hpp"
#include "core/workers.hpp"
#include "cosmetics/service.hpp"
#include "support/fake_cosmetics.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"

namespace murlow::cosmetics::testing {

using namespace std::chrono_literals;
using namespace murlow::testing;

// Two providers and three users: 100 holds two FFZ badges and Chatterino's developer badge,
// 200 holds FFZ badge 2, 300 holds nothing.
inline std::string ffzCatalog() {
  return FfzCatalog({{.id = 1, .title = "Developer", .users = {"100"}},
                     {.id = 2, .title = "Supporter", .users = {"200", "100"}}});
}
inline std::string chatterinoCatalog() {
  return ChatterinoCatalog({{.tooltip = "Chatterino Developer",
                             .image1 = ChatterinoImage("dev", 1),
                             .image2 = ChatterinoImage("dev", 2),
                             .users = {"100"}}});
}
inline const Badge kFfzDeveloper{"FFZ", FfzImage(1, 2), "Developer"};
inline const Badge kFfzSupporter{"FFZ", FfzImage(2, 2), "Supporter"};
inline const Badge kChatterinoDeveloper{"Chatterino", ChatterinoImage("dev", 2),
                                        "Chatterino Developer"};

// The badges of a lookup by value.
inline std::map<std::string, std::vector<Badge>> badgesOf(const Result& r) {
  std::map<std::string, std::vector<Badge>> out;
  for (const auto& [id, badges] : r.badges) {
    for (const Badge* b : badges) out[id].push_back(*b);
  }
  return out;
}

class ServiceFixture : public ::testing::Test {
 protected:
  std::unique_ptr<Service> Make(const FakeCosmetics& fake, std::string providers) {
    auto made = Service::New(
        {.Providers = std::move(providers), .Endpoints = fake.Endpoints(), .Clock = clock_.clock()},
        workers_);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }

  // Runs one Load to its end.
  static Task<void> loadInto(Service& service, core::Scope scope, std::vector<std::string> ids,
                             std::optional<core::Result<Result>>& out) {
    out = co_await service.Load(scope, std::move(ids));
  }

  core::Workers workers_{1};
  ManualClock clock_;
};

}  // namespace murlow::cosmetics::testing
