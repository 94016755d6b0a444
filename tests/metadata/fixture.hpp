// A metadata service against the fake providers and a scripted Helix reader, on a clock the
// test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "metadata/service.hpp"
#include "support/fake_providers.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"

namespace murlow::metadata::testing {

using namespace std::chrono_literals;
using namespace murlow::testing;

// Helix answers by path with query; unknown paths answer an empty list.
struct FakeHelix {
  std::map<std::string, core::Result<std::string>> answers;
  std::map<std::string, int> calls;

  Reader reader() {
    return [this](const core::Scope&, std::string path) -> Task<core::Result<std::string>> {
      ++calls[path];
      auto found = answers.find(path);
      co_return found != answers.end() ? found->second
                                       : core::Result<std::string>(std::string(R"({"data":[]})"));
    };
  }
};

inline Endpoints endpointsOf(const FakeProviders& fake) {
  return {.SevenTV = fake.Url(FakeProviders::kSevenTV),
          .BTTV = fake.Url(FakeProviders::kBTTV),
          .FFZ = fake.Url(FakeProviders::kFFZ),
          .IVR = fake.Url(FakeProviders::kIVR),
          .DecAPI = fake.Url(FakeProviders::kDecAPI),
          .StreamElements = fake.Url(FakeProviders::kStreamElements)};
}

inline boost::json::value parsed(const Channel& c) {
  return boost::json::parse(ChannelBody(c));
}

inline std::vector<std::string> errorsOf(const Channel& c) {
  return c.errors;
}

// The emotes of set `index` (0 to 7) by code.
inline const boost::json::object& setEmotes(const boost::json::value& answer, std::size_t index) {
  return answer.at("emoteSets").as_array().at(index).at("emotes").as_object();
}

class ServiceFixture : public ::testing::Test {
 protected:
  std::unique_ptr<Service> make(const FakeProviders& fake, bool withHelix = true) {
    Config cfg{.Endpoint = endpointsOf(fake), .Clock = clock_.clock()};
    if (withHelix) cfg.PublicRead = helix_.reader();
    auto made = Service::New(std::move(cfg));
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }

  ManualClock clock_;
  FakeHelix helix_;
};

}  // namespace murlow::metadata::testing
