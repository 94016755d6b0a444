#include "config/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "config/scoped_env.hpp"

namespace murlow::config {
namespace {

using test::ScopedEnv;

constexpr const char* kVar = "MURLOW_TEST_SETTING";

TEST(IntTest, AcceptsOnlyPlainDecimalsInRange) {
  struct Case {
    std::optional<std::string> value;
    int low, high;
    std::optional<int> want;  // nullopt: refused
  };
  const Case cases[] = {
      {std::nullopt, 1, 24, 12},  // unset: fallback
      {"", 1, 24, 12},            // empty counts as unset
      {"24", 1, 24, 24},
      {"1", 1, 24, 1},
      {"+12", 1, 24, 12},
      {"012", 1, 24, 12},
      {"-5", -5, 5, -5},
      {"0", 1, 24, std::nullopt},
      {"25", 1, 24, std::nullopt},
      {" 12", 1, 24, std::nullopt},
      {"12 ", 1, 24, std::nullopt},
      {"abc", 1, 24, std::nullopt},
      {"+", 1, 24, std::nullopt},
      {"+-1", -5, 5, std::nullopt},
      {"1_0", 1, 24, std::nullopt},
      {"0x10", 1, 24, std::nullopt},
      {"99999999999999999999", 1, 24, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env(kVar, c.value);
    core::Result<int> got = Int(kVar, 12, c.low, c.high);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                fmt::format("MURLOW_TEST_SETTING must be an integer from {} to {}", c.low, c.high));
    }
  }
}

TEST(GetTest, EmptyMeansUnset) {
  {
    ScopedEnv env(kVar, std::nullopt);
    EXPECT_EQ(Get(kVar, "127.0.0.1:8080"), "127.0.0.1:8080");
  }
  {
    ScopedEnv env(kVar, "");
    EXPECT_EQ(Get(kVar, "web/dist"), "web/dist");
  }
  {
    ScopedEnv env(kVar, "ws://127.0.0.1:9/");
    EXPECT_EQ(Get(kVar, "wss://example.invalid"), "ws://127.0.0.1:9/");
  }
}

}  // namespace
}  // namespace murlow::config
